/*
 * Converts names both ways between UTF-16 and bytes, one code at a time: narrow joins surrogate
 * pairs and writes one to four bytes, widen checks each sequence and writes one or two units. Both
 * let a lone surrogate through as three bytes, which is how widen can give back exactly what
 * narrow was given. Neither reports an error: what widen cannot take becomes U+FFFD.
 */
#include "wtf8.hpp"

#include <cstddef>

namespace linerec {

std::string narrow(std::u16string_view wide)
{
    std::string bytes;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        unsigned code = wide[i];
        // The bound on i + 1 is tested before the next unit is read, so a high surrogate at the
        // very end is written alone. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and
        // the ++i in the sum steps past the low half.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
            code = 0x10000 + ((code - 0xD800) << 10) + (wide[++i] - 0xDC00u);
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xC0 | code >> 6);
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes += static_cast<char>(0xE0 | code >> 12);
            bytes += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | code >> 18);
            bytes += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            bytes += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return bytes;
}

std::u16string widen(std::string_view bytes)
{
    std::u16string wide;
    const auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(bytes[i]); };
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned lead = byte(i);
        // The sequence's length, and the range of its second byte that rules
        // out overlong forms and codes past U+10FFFF. Length 0: no sequence.
        std::size_t length = 0;
        unsigned low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // A lead of ED keeps the whole range 80 to BF for its second byte, so surrogates in
            // three bytes pass, which strict UTF-8 refuses.
            length = 3;
            low = lead == 0xE0 ? 0xA0 : low;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : low;
            high = lead == 0xF4 ? 0x8F : high;
        }
        unsigned code = length == 1 ? lead : lead & (0x7Fu >> length);
        bool ok = length != 0 && bytes.size() - i >= length;
        for (std::size_t k = 1; ok && k < length; ++k) {
            const unsigned next = byte(i + k);
            ok = k == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        // A low surrogate right after a lone high one would pair up with it.
        if (ok && code >= 0xDC00 && code < 0xE000 && !wide.empty() && wide.back() >= 0xD800 && wide.back() < 0xDC00)
            ok = false;
        if (!ok) {
            wide += u'\uFFFD';
            // Gives up one byte only, so those after it are tried as leads themselves: E2 82 41
            // becomes U+FFFD twice, then A.
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            wide += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            wide += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<char16_t>(code);
        }
        i += length;
    }
    return wide;
}

} // namespace linerec
