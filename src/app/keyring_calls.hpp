// The page's calls to the password book, answered by the window's shell on a
// lane of their own. The page never gets a saved password back: when one
// opens an archive, the page gets a reference to it instead
// ({savedPassword: REF} beside a command's arguments), which the shell swaps
// for the password itself just before the engine runs the command.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge.hpp"
#include "base/progress.hpp"

namespace vl::app {

// The saved passwords that opened something in this window, by reference,
// for as long as the window lives. Used from several threads.
class SavedPasswordRefs {
public:
    // A new reference to `password`.
    std::string hold(std::string password);
    std::optional<std::string> get(const std::string& ref) const;

    // `args_json` with a known "savedPassword" reference replaced by
    // "password": the secret; any other text comes back as it was (an
    // unknown reference is dropped, leaving the command without a password,
    // which then asks for one as usual).
    std::string substitute(std::string_view args_json) const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::string> refs_;
    unsigned serial_ = 0;
};

// One call of the page: `action` with its JSON arguments. Answers as the
// bridge does ({ok, msg, code?, data}); a bad argument is refused. Actions:
//   status               {state: "available"|"locked"|"absent", available}
//   list                 [{id, note, created}] newest first (created: ms since the epoch), no secrets
//   add {password, note?}                   {id}
//   remove {id}                             true
//   try {path, encoding?}                   {ref, needed}: the newest saved password that
//                        check_password finds right, as a reference (null when none is);
//                        needed false when the file needs none. Nothing is written.
Reply keyring_call(std::string_view action, std::string_view args_json, SavedPasswordRefs& refs, OpContext& ctx);

}  // namespace vl::app
