#include "app/keyring.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/messages.hpp"

namespace vl::app::keyring {
namespace {

// The schema's name is stored with every item (xdg:schema) and is what a
// search matches first, so other programs' passwords are never listed here.
const SecretSchema kSchema = {
    "com.mirelhub.vorla.Password",
    SECRET_SCHEMA_NONE,
    {
        {"id", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"created", SECRET_SCHEMA_ATTRIBUTE_STRING},  // microseconds since the epoch, as decimal text
        {"note", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// How long one call to the keyring may take: long enough for the service to
// be started on demand, short enough that a hung one does not hold the
// password book's lane for good.
constexpr int kCallTimeoutMs = 10000;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v != nullptr) g_variant_unref(v);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The keyring's own reason, after the fixed prefix; a password is never part of it.
Failure keyring_failure(GError* error) {
    std::string text(msg::kKeyringFailed);
    text += error != nullptr && error->message != nullptr ? error->message : "?";
    if (error != nullptr) g_error_free(error);
    return Failure{FailureKind::io, 0, std::move(text)};
}

Failure unavailable() { return Failure{FailureKind::unsupported, 0, std::string(msg::kKeyringUnavailable)}; }

std::int64_t parse_us(const char* text) {
    std::int64_t v = 0;
    if (text == nullptr) return 0;
    const std::string_view s(text);
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

std::string attribute(GHashTable* attrs, const char* key) {
    const auto* v = static_cast<const char*>(attrs != nullptr ? g_hash_table_lookup(attrs, key) : nullptr);
    return v != nullptr ? v : "";
}

// A random item key: nothing about the password or the time shows in it.
std::string new_id() {
    std::string id;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        const guint32 r = g_random_int();
        for (int k = 0; k < 8; ++k) id += kHex[(r >> (4 * k)) & 0xf];
    }
    return id;
}

struct Found {
    GPtr<SecretItem> item;
    Saved saved;
    std::string password;  // empty unless secrets were loaded
};

// This program's items (those matching `id` when it is not empty), newest
// first. Only unlocked ones are searched: no prompt is ever raised.
Result<std::vector<Found>> search(std::string_view id, bool load_secrets) {
    if (state() != State::available) return fail(unavailable());
    GError* error = nullptr;
    GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) return fail(keyring_failure(error));
    GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    if (!id.empty()) g_hash_table_insert(attrs, g_strdup("id"), g_strndup(id.data(), id.size()));
    const auto flags =
        SecretSearchFlags(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    GList* items = secret_service_search_sync(service.get(), &kSchema, attrs, flags, nullptr, &error);
    g_hash_table_unref(attrs);
    if (error != nullptr) return fail(keyring_failure(error));
    std::vector<Found> out;
    for (GList* l = items; l != nullptr; l = l->next) {
        Found f;
        f.item.reset(SECRET_ITEM(l->data));  // takes the list's reference
        if (secret_item_get_locked(f.item.get())) continue;
        GHashTable* a = secret_item_get_attributes(f.item.get());
        f.saved.id = attribute(a, "id");
        f.saved.note = attribute(a, "note");
        f.saved.created_us = parse_us(static_cast<const char*>(g_hash_table_lookup(a, "created")));
        g_hash_table_unref(a);
        if (load_secrets) {
            SecretValue* value = secret_item_get_secret(f.item.get());
            if (value == nullptr) continue;
            const char* text = secret_value_get_text(value);
            if (text != nullptr) f.password = text;
            secret_value_unref(value);
            if (f.password.empty()) continue;
        }
        out.push_back(std::move(f));
    }
    g_list_free(items);
    std::stable_sort(out.begin(), out.end(),
                     [](const Found& a, const Found& b) { return a.saved.created_us > b.saved.created_us; });
    return out;
}

}  // namespace

State state() {
    GError* error = nullptr;
    GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return State::absent;
    }
    // Asked of the service itself each time rather than of a cached proxy:
    // the user may lock or unlock the keyring while the window is open.
    VariantPtr alias(g_dbus_connection_call_sync(bus.get(), kSecretsName, kSecretsPath,
                                                 "org.freedesktop.Secret.Service", "ReadAlias",
                                                 g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
    if (!alias) {
        g_clear_error(&error);
        return State::absent;
    }
    const char* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    if (path == nullptr || std::string_view(path) == "/") return State::absent;
    VariantPtr locked(g_dbus_connection_call_sync(
        bus.get(), kSecretsName, path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
    if (!locked) {
        g_clear_error(&error);
        return State::absent;
    }
    GVariant* inner = nullptr;
    g_variant_get(locked.get(), "(v)", &inner);
    const bool is_locked = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                           g_variant_get_boolean(inner);
    if (inner != nullptr) g_variant_unref(inner);
    return is_locked ? State::locked : State::available;
}

std::string_view state_name(State s) {
    switch (s) {
        case State::available: return "available";
        case State::locked: return "locked";
        case State::absent: return "absent";
    }
    return "absent";
}

Result<std::vector<Saved>> list() {
    auto found = search({}, false);
    if (!found) return fail(std::move(found).error());
    std::vector<Saved> out;
    for (Found& f : *found) out.push_back(std::move(f.saved));
    return out;
}

Result<std::vector<SavedSecret>> secrets() {
    auto found = search({}, true);
    if (!found) return fail(std::move(found).error());
    std::vector<SavedSecret> out;
    for (Found& f : *found) out.push_back(SavedSecret{std::move(f.saved), std::move(f.password)});
    return out;
}

Result<std::string> store(std::string_view password, std::string_view note) {
    if (password.empty()) return fail(FailureKind::invalid_argument, msg::kKeyringEmptyPassword);
    auto found = search({}, true);
    if (!found) return fail(std::move(found).error());
    // The same password saved before goes, so it is kept once, as the newest.
    std::string kept_note(note);
    for (Found& f : *found) {
        if (f.password != password) continue;
        if (kept_note.empty()) kept_note = f.saved.note;
        GError* error = nullptr;
        if (!secret_item_delete_sync(f.item.get(), nullptr, &error)) return fail(keyring_failure(error));
    }
    const std::string id = new_id();
    const std::string created = std::to_string(g_get_real_time());
    // The label is what the desktop's keyring manager shows for the item.
    const std::string label = kept_note.empty() ? "Vorla解压缩 密码" : "Vorla解压缩 密码（" + kept_note + "）";
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("id"), const_cast<char*>(id.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("created"), const_cast<char*>(created.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("note"), const_cast<char*>(kept_note.c_str()));
    const std::string secret(password);
    GError* error = nullptr;
    const gboolean ok = secret_password_storev_sync(&kSchema, attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                    secret.c_str(), nullptr, &error);
    g_hash_table_unref(attrs);
    if (!ok) return fail(keyring_failure(error));
    return id;
}

Result<void> remove(std::string_view id) {
    if (id.empty()) return {};
    auto found = search(id, false);
    if (!found) return fail(std::move(found).error());
    for (Found& f : *found) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(f.item.get(), nullptr, &error)) return fail(keyring_failure(error));
    }
    return {};
}

}  // namespace vl::app::keyring
