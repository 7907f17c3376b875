// Names between UTF-16, as Windows keeps them, and the bytes linerec passes
// around. Portable, so that the tests on any system can check them.
#pragma once

#include <string>
#include <string_view>

namespace linerec {

// UTF-16 to UTF-8. An unpaired surrogate, which a Windows name may hold,
// becomes its own three bytes (WTF-8), so every name comes back unchanged.
std::string narrow(std::u16string_view wide);

// The way back, reading no byte past the end of bytes. Each byte that is not
// part of a valid sequence stands for one U+FFFD: a cut sequence, a lone
// continuation byte, an overlong form, a code past U+10FFFF, and the low half
// of a surrogate pair spelt as two sequences (narrow never writes one, and
// it would name the same file as the pair's own four bytes).
std::u16string widen(std::string_view bytes);

} // namespace linerec
