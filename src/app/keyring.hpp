// The password book: passwords the user chose to remember, kept in the
// desktop's keyring through the Secret Service (libsecret), under a schema of
// this program's own. Nothing here writes a password anywhere else; the
// secrets leave the keyring only for the app layer's own tries
// (keyring_calls.hpp), never towards the page.
//
// Every call talks to the session bus and may wait on it; none raises the
// keyring's unlock prompt. Call them off the window's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vl::app::keyring {

enum class State {
    available,  // the default collection is there and unlocked
    locked,     // it is there but locked: remembering would need a prompt
    absent,     // no session bus, no Secret Service, or no default collection
};

State state();
std::string_view state_name(State s);  // "available", "locked", "absent"

struct Saved {
    std::string id;               // this program's own key of the item
    std::string note;             // what it was first remembered for (an archive's name), may be empty
    std::int64_t created_us = 0;  // when it was remembered, microseconds since the epoch
};

// The saved passwords, newest first, without their secrets. Fails with
// msg::kKeyringUnavailable unless state() is available.
Result<std::vector<Saved>> list();

// Remembers `password` (not empty) with `note`; a password saved before is
// not saved twice, it becomes the newest instead. Answers its id.
Result<std::string> store(std::string_view password, std::string_view note);

// Forgets the saved password `id`; an id that is not there is no failure.
Result<void> remove(std::string_view id);

struct SavedSecret {
    Saved saved;
    std::string password;
};

// The saved passwords with their secrets, newest first: for trying them on
// an archive in this process, nothing else.
Result<std::vector<SavedSecret>> secrets();

}  // namespace vl::app::keyring
