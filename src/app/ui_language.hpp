// The interface language of the window, the job windows, and the help texts
// of vorla and vorla-cli: Chinese unless the desktop's locale names another
// language. Header-only: the command line links no shell library.
#pragma once

#include <cstdlib>
#include <string_view>

namespace vl::app {

enum class UiLanguage { zh, en };

// `env(name)` looks a variable up (nullptr when unset). The first of
// LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set and not empty decides
// (LANGUAGE's first entry of its colon-separated list): a value starting
// with "zh" is Chinese, and so are C and POSIX (no language chosen, as on a
// bare system or in a service), as is a system where none is set; any other
// language is English.
template <class Env>
UiLanguage ui_language(Env&& env) {
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = env(var);
        if (v == nullptr || *v == '\0') continue;
        std::string_view s = v;
        s = s.substr(0, s.find(':'));
        if (s.empty()) continue;
        const std::string_view lang = s.substr(0, s.find_first_of("_.@"));
        if (lang == "zh" || lang == "C" || lang == "POSIX") return UiLanguage::zh;
        return UiLanguage::en;
    }
    return UiLanguage::zh;
}

inline UiLanguage ui_language() {
    return ui_language([](const char* name) { return std::getenv(name); });
}

}  // namespace vl::app
