// libarchive converts names between their stored charset and the charset of
// the current locale. Under the process locale (the "C" locale of a program
// that never chose one, or a GBK one) names past ASCII would be mangled on
// reading and stored as raw bytes marked "hdrcharset=BINARY" on writing. A
// thread-local C.UTF-8 for as long as libarchive works makes every converted
// name UTF-8, whatever the program's locale; the thread gets its old locale
// back after. Names libarchive does not convert stay raw bytes.
#pragma once

#include <locale.h>

namespace vl::arc {

// `Categories`: the LC_*_MASK bits taken from C.UTF-8; the rest stay as the
// thread had them.
template <int Categories>
class Utf8LocaleOf {
public:
    Utf8LocaleOf() {
        static const locale_t utf8 = newlocale(Categories, "C.UTF-8", locale_t{});
        if (utf8 != locale_t{}) old_ = uselocale(utf8);
    }
    ~Utf8LocaleOf() {
        if (old_ != locale_t{}) uselocale(old_);
    }
    Utf8LocaleOf(const Utf8LocaleOf&) = delete;
    Utf8LocaleOf& operator=(const Utf8LocaleOf&) = delete;

private:
    locale_t old_{};
};

// For reading: every category.
using Utf8Locale = Utf8LocaleOf<LC_ALL_MASK>;
// For writing: only the charset.
using Utf8Charset = Utf8LocaleOf<LC_CTYPE_MASK>;

}  // namespace vl::arc
