// vorla-7z-helper: reads a 7z (or ZIP) archive through the system's 7-Zip
// format library in a confined process and streams its entries to the
// engine (sevenz/protocol.hpp). It never opens a file once confined: the
// engine hands it the archive's volumes as open descriptors.
//
//   vorla-7z-helper list|walk|create|update LIBRARY FORMAT START VOLUMES
//     descriptors 3 … 3+VOLUMES-1  the volumes, read-only, joined in order
//                                  (create: descriptor 3 is the new archive,
//                                  a fresh file of the engine's, written only;
//                                  update: 3 is the old archive, read only,
//                                  and 4 the new one, VOLUMES is 2)
//     START                        where the archive begins in the first
//     FORMAT                       "7z" or "zip"
//     standard input               the engine's password frame, then answers
//     standard output              records
//
// VORLA_7Z_HELPER_TRY_OPEN=PATH (tests only) makes it try to create PATH
// after confining itself (list, walk and update), which the confinement
// must stop.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sevenz/abi.hpp"
#include "sevenz/helper/sandbox.hpp"
#include "sevenz/protocol.hpp"

namespace {

using namespace vl::sevenz;
using namespace vl::sevenz::abi;

constexpr int kOut = 1;
constexpr int kIn = 0;
constexpr int kFirstVolume = 3;

struct Library {
    CreateObjectFn create_object = nullptr;
    GetNumberOfFormatsFn formats = nullptr;
    GetHandlerProperty2Fn handler_property = nullptr;
    SysAllocStringFn alloc_string = nullptr;
    SysFreeStringFn free_string = nullptr;
    VariantClearFn variant_clear = nullptr;
};
Library lib;

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
bool send(const std::vector<std::uint8_t>& frame) { return write_all(kOut, frame.data(), frame.size()); }

bool read_all(int fd, void* data, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

[[noreturn]] void give_up(HelperFault fault, HRESULT hr) {
    send(frame_fatal({fault, hr}));
    ::_exit(3);
}

// UTF-8 <-> the library's UTF-32 wide strings. Invalid sequences become
// U+FFFD; names the library gives are its own decoding of the archive's.
std::wstring widen(std::string_view s) {
    std::wstring out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) cp = b;
        else if ((b >> 5) == 6) len = 2, cp = b & 0x1F;
        else if ((b >> 4) == 14) len = 3, cp = b & 0x0F;
        else if ((b >> 3) == 30) len = 4, cp = b & 0x07;
        if (len > 1) {
            if (len > s.size() - i) {
                cp = 0xFFFD, len = 1;
            } else {
                for (std::size_t k = 1; k < len; ++k) {
                    const auto c = static_cast<unsigned char>(s[i + k]);
                    if ((c >> 6) != 2) {
                        cp = 0xFFFD, len = 1;
                        break;
                    }
                    cp = cp << 6 | (c & 0x3F);
                }
            }
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

std::string narrow(const wchar_t* s) {
    std::string out;
    if (s == nullptr) return out;
    for (; *s != 0; ++s) {
        auto cp = static_cast<std::uint32_t>(*s);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The library holds references to these objects only while the calls that
// were given them run; they live on this program's stack for longer, so
// counting is all Release does.
template <class... Ifaces>
class Object : public Ifaces... {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        *out = nullptr;
        if (iid == kIID_IUnknown) *out = static_cast<IUnknown*>(static_cast<first_t*>(this));
        (void)((iid == Ifaces::iid ? (*out = static_cast<Ifaces*>(this), true) : false) || ...);
        if (*out == nullptr) return E_NOINTERFACE;
        return S_OK;
    }
    UInt32 AddRef() override { return ++refs_; }
    UInt32 Release() override { return --refs_; }

private:
    template <class T, class...>
    struct first { using type = T; };
    using first_t = typename first<Ifaces...>::type;
    std::atomic<UInt32> refs_{1};
};

// The volumes joined, read with pread from `start` in the first.
class Volumes final : public Object<IInStream> {
public:
    Volumes(int count, std::uint64_t start) {
        for (int i = 0; i < count; ++i) {
            struct stat st{};
            if (::fstat(kFirstVolume + i, &st) != 0) give_up(HelperFault::internal, E_FAIL);
            std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
            std::uint64_t skip = i == 0 ? start : 0;
            if (skip > size) skip = size;
            parts_.push_back({kFirstVolume + i, skip, size - skip, total_});
            total_ += size - skip;
        }
    }
    HRESULT Read(void* data, UInt32 size, UInt32* processed) override {
        if (processed) *processed = 0;
        UInt32 done = 0;
        while (done < size && pos_ < total_) {
            const Part* p = part_at(pos_);
            const std::uint64_t in = pos_ - p->at;
            const std::uint64_t want = std::min<std::uint64_t>(size - done, p->size - in);
            const ssize_t r = ::pread(p->fd, static_cast<std::uint8_t*>(data) + done, want,
                                      static_cast<off_t>(p->skip + in));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return E_FAIL;
            if (r == 0) break;
            done += static_cast<UInt32>(r);
            pos_ += static_cast<std::uint64_t>(r);
            if (pos_ > reached_) reached_ = pos_;
            if (done > 0) break;  // one piece at a time is what a stream promises
        }
        if (processed) *processed = done;
        return S_OK;
    }
    HRESULT Seek(Int64 offset, UInt32 origin, UInt64* new_position) override {
        Int64 base = origin == 0 ? 0 : origin == 1 ? static_cast<Int64>(pos_) : static_cast<Int64>(total_);
        if (origin > 2) return E_INVALIDARG;
        if (offset < 0 && -offset > base) return static_cast<HRESULT>(0x80070083u);  // negative seek
        pos_ = static_cast<std::uint64_t>(base + offset);
        if (new_position) *new_position = pos_;
        return S_OK;
    }
    std::uint64_t reached() const { return reached_; }
    // Opening reads the index at the end; what counts for progress is how
    // far the decoding has read since.
    void restart_reached() { reached_ = 0; }

private:
    struct Part {
        int fd;
        std::uint64_t skip, size, at;
    };
    const Part* part_at(std::uint64_t pos) const {
        for (const Part& p : parts_)
            if (pos < p.at + p.size) return &p;
        return &parts_.back();
    }
    std::vector<Part> parts_;
    std::uint64_t total_ = 0, pos_ = 0, reached_ = 0;
};

std::optional<std::string> g_password;

BSTR password_bstr() { return lib.alloc_string(widen(*g_password).c_str()); }

class OpenCallback final : public Object<IArchiveOpenCallback, ICryptoGetTextPassword> {
public:
    HRESULT SetTotal(const UInt64*, const UInt64*) override { return S_OK; }
    HRESULT SetCompleted(const UInt64*, const UInt64*) override { return S_OK; }
    HRESULT CryptoGetTextPassword(BSTR* out) override {
        asked = true;
        *out = nullptr;
        if (!g_password) return E_ABORT;
        *out = password_bstr();
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    bool asked = false;
};

// PROPVARIANT readers; each clears the value it read.
struct Prop {
    PROPVARIANT v;
    ~Prop() { lib.variant_clear(&v); }
};
std::optional<std::uint64_t> prop_u64(IInArchive* a, UInt32 i, PROPID id) {
    Prop p;
    if (a->GetProperty(i, id, &p.v) != S_OK) return std::nullopt;
    switch (p.v.vt) {
        case VT_UI8: return p.v.uhVal;
        case VT_UI4: return p.v.ulVal;
        case VT_I8: return static_cast<std::uint64_t>(p.v.hVal);
        default: return std::nullopt;
    }
}
bool prop_bool(IInArchive* a, UInt32 i, PROPID id) {
    Prop p;
    return a->GetProperty(i, id, &p.v) == S_OK && p.v.vt == VT_BOOL && p.v.boolVal != 0;
}
std::string prop_string(IInArchive* a, UInt32 i, PROPID id) {
    Prop p;
    if (a->GetProperty(i, id, &p.v) != S_OK || p.v.vt != VT_BSTR) return {};
    return narrow(p.v.bstrVal);
}
std::optional<std::int64_t> prop_mtime(IInArchive* a, UInt32 i) {
    Prop p;
    if (a->GetProperty(i, kpidMTime, &p.v) != S_OK || p.v.vt != VT_FILETIME) return std::nullopt;
    const std::uint64_t ft = std::uint64_t(p.v.filetime.high) << 32 | p.v.filetime.low;
    // 100 ns ticks since 1601
    return static_cast<std::int64_t>(ft / 10000000) - 11644473600;
}

EntryRecord entry_of(IInArchive* a, UInt32 i, std::uint64_t consumed) {
    EntryRecord e;
    e.index = i;
    e.name = prop_string(a, i, kpidPath);
    e.method = prop_string(a, i, kpidMethod);
    if (prop_bool(a, i, kpidIsDir)) e.flags |= kFlagDir;
    if (prop_bool(a, i, kpidEncrypted)) e.flags |= kFlagEncrypted;
    if (auto s = prop_u64(a, i, kpidSize)) {
        e.size = *s;
        e.flags |= kFlagHasSize;
    }
    e.packed = prop_u64(a, i, kpidPackSize).value_or(0);
    if (auto at = prop_u64(a, i, kpidAttrib)) {
        e.attrib = static_cast<std::uint32_t>(*at);
        e.flags |= kFlagHasAttrib;
    }
    if (auto pa = prop_u64(a, i, kpidPosixAttrib)) {
        e.attrib = static_cast<std::uint32_t>(*pa) << 16 | kAttribUnixExtension | (e.attrib & 0xFFFF);
        e.flags |= kFlagHasAttrib;
    }
    if (auto m = prop_mtime(a, i)) {
        e.mtime = *m;
        e.flags |= kFlagHasMtime;
    }
    e.consumed = consumed;
    return e;
}

// An entry's bytes, sent as data frames.
class DataOut final : public Object<ISequentialOutStream> {
public:
    explicit DataOut(const Volumes& v) : volumes_(v) {}
    HRESULT Write(const void* data, UInt32 size, UInt32* processed) override {
        if (processed) *processed = 0;
        const auto* p = static_cast<const std::uint8_t*>(data);
        UInt32 left = size;
        while (left > 0) {
            const UInt32 n = std::min(left, kMaxData);
            const auto head = data_header(n, volumes_.reached());
            if (!write_both(head.data(), head.size(), p, n)) return E_ABORT;
            p += n;
            left -= n;
        }
        if (processed) *processed = size;
        return S_OK;
    }

private:
    // A record's header and its bytes in one call where the pipe takes
    // them: a write per record is what the engine's reader wakes for.
    static bool write_both(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
        iovec v[2] = {{const_cast<std::uint8_t*>(a), an}, {const_cast<std::uint8_t*>(b), bn}};
        while (an + bn > 0) {
            const ssize_t w = ::writev(kOut, v, 2);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            auto done = static_cast<std::size_t>(w);
            const std::size_t from_a = std::min(done, an);
            a += from_a;
            an -= from_a;
            done -= from_a;
            b += done;
            bn -= done;
            v[0] = {const_cast<std::uint8_t*>(a), an};
            v[1] = {const_cast<std::uint8_t*>(b), bn};
        }
        return true;
    }
    const Volumes& volumes_;
};

class ExtractCallback final : public Object<IArchiveExtractCallback, ICryptoGetTextPassword> {
public:
    ExtractCallback(IInArchive* a, Volumes& v, bool test) : archive_(a), volumes_(v), data_(v), test_(test) {}
    HRESULT SetTotal(UInt64) override { return S_OK; }
    HRESULT SetCompleted(const UInt64*) override {
        // A tested entry sends no bytes, so that the engine's progress does
        // not stand still over a large one: empty data records now and then.
        if (!test_ || !wanted_ || volumes_.reached() < told_ + kProgressStep) return S_OK;
        told_ = volumes_.reached();
        const auto head = data_header(0, told_);
        return send(std::vector<std::uint8_t>(head.begin(), head.end())) ? S_OK : E_ABORT;
    }
    HRESULT GetStream(UInt32 index, ISequentialOutStream** out, Int32 ask) override {
        *out = nullptr;
        wanted_ = false;
        // Every entry is announced, whatever the library means to do with
        // it: one it only tests (the rest of a block that failed to
        // decode) still gets its result, so the engine can say why.
        const EntryRecord e = entry_of(archive_, index, volumes_.reached());
        if (!send(frame_entry(e))) return E_ABORT;
        char answer = 0;
        if (!listed_) {
            if (!read_all(kIn, &answer, 1)) return E_ABORT;
            if (answer == 'L') {
                if (!read_names()) return E_ABORT;
                listed_ = true;
            } else if (answer == 'A') {
                listed_ = every_ = true;
            }
        }
        // The engine's list: decided here, so decoding goes on without a
        // round trip per entry.
        if (listed_) {
            const bool asked = every_ ? !(e.flags & kFlagDir) : names_.contains(e.name);
            answer = asked && !((e.flags & kFlagEncrypted) && !g_password) ? 'W' : 'S';
        }
        if (answer != 'W') return S_OK;
        wanted_ = true;
        told_ = volumes_.reached();
        // A link's target is its content, which the engine checks even
        // when it only tests: it is sent in test mode too.
        if (ask != kAskExtract && !(ask == kAskTest && is_link(e))) return S_OK;
        data_.AddRef();
        *out = &data_;
        return S_OK;
    }
    HRESULT PrepareOperation(Int32) override { return S_OK; }
    bool read_names() {
        std::uint8_t h[4];
        if (!read_all(kIn, h, sizeof h)) return false;
        const std::uint32_t count = std::uint32_t(h[0]) | std::uint32_t(h[1]) << 8 | std::uint32_t(h[2]) << 16 |
                                    std::uint32_t(h[3]) << 24;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!read_all(kIn, h, sizeof h)) return false;
            const std::uint32_t len = std::uint32_t(h[0]) | std::uint32_t(h[1]) << 8 | std::uint32_t(h[2]) << 16 |
                                      std::uint32_t(h[3]) << 24;
            if (len > kMaxName) return false;
            std::string n(len, '\0');
            if (len > 0 && !read_all(kIn, n.data(), len)) return false;
            names_.insert(std::move(n));
        }
        return true;
    }
    HRESULT SetOperationResult(Int32 result) override {
        if (!wanted_) return S_OK;
        wanted_ = false;
        return send(frame_result({result, volumes_.reached()})) ? S_OK : E_ABORT;
    }
    HRESULT CryptoGetTextPassword(BSTR* out) override {
        // No password: an empty one, so that entries sharing a block with
        // the requested ones still decode to their failure.
        *out = lib.alloc_string(g_password ? widen(*g_password).c_str() : L"");
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    IInArchive* archive_;
    Volumes& volumes_;
    DataOut data_;
    static constexpr std::uint64_t kProgressStep = 4u << 20;
    static bool is_link(const EntryRecord& e) {
        return (e.flags & kFlagHasAttrib) && (e.attrib & kAttribUnixExtension) && ((e.attrib >> 16) & S_IFMT) == S_IFLNK;
    }
    bool test_;
    std::uint64_t told_ = 0;  // archive bytes read when progress was last sent
    bool wanted_ = false;
    bool listed_ = false;                     // answered by the engine's list: names_
    bool every_ = false;                      // … which is every entry but folders
    std::unordered_set<std::string> names_;
};

void load_library(const char* path) {
    void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) give_up(HelperFault::library, 0);
    lib.create_object = reinterpret_cast<CreateObjectFn>(::dlsym(h, "CreateObject"));
    lib.formats = reinterpret_cast<GetNumberOfFormatsFn>(::dlsym(h, "GetNumberOfFormats"));
    lib.handler_property = reinterpret_cast<GetHandlerProperty2Fn>(::dlsym(h, "GetHandlerProperty2"));
    lib.alloc_string = reinterpret_cast<SysAllocStringFn>(::dlsym(h, "SysAllocString"));
    lib.free_string = reinterpret_cast<SysFreeStringFn>(::dlsym(h, "SysFreeString"));
    lib.variant_clear = reinterpret_cast<VariantClearFn>(::dlsym(h, "VariantClear"));
    if (!lib.create_object || !lib.formats || !lib.handler_property || !lib.alloc_string || !lib.free_string ||
        !lib.variant_clear)
        give_up(HelperFault::library, 0);
}

// The class id of the library's format of that name.
std::optional<GUID> format_id(std::string_view name) {
    UInt32 n = 0;
    if (lib.formats(&n) != S_OK) return std::nullopt;
    for (UInt32 i = 0; i < n; ++i) {
        Prop p;
        if (lib.handler_property(i, kHandlerName, &p.v) != S_OK || p.v.vt != VT_BSTR) continue;
        if (narrow(p.v.bstrVal) != name) continue;
        Prop id;
        if (lib.handler_property(i, kHandlerClassID, &id.v) != S_OK || id.v.vt != VT_BSTR) return std::nullopt;
        GUID g{};
        std::memcpy(&g, id.v.bstrVal, sizeof g);  // a class id comes as 16 bytes in a BSTR
        return g;
    }
    return std::nullopt;
}

// ---- writing -------------------------------------------------------------

// The new archive, on the descriptor the engine made for it.
class FileOut final : public Object<IOutStream> {
public:
    explicit FileOut(int fd) : fd_(fd) {}
    HRESULT Write(const void* data, UInt32 size, UInt32* processed) override {
        if (processed) *processed = 0;
        if (!write_all(fd_, data, size)) return E_FAIL;
        if (processed) *processed = size;
        return S_OK;
    }
    HRESULT Seek(Int64 offset, UInt32 origin, UInt64* new_position) override {
        const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
        if (origin > 2) return E_INVALIDARG;
        const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
        if (at < 0) return E_FAIL;
        if (new_position) *new_position = static_cast<UInt64>(at);
        return S_OK;
    }
    HRESULT SetSize(UInt64 size) override {
        return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? S_OK : E_FAIL;
    }

private:
    int fd_;
};

// One item's bytes as the engine sends them: chunks of a u32 length and
// bytes, a chunk of length 0 last.
class EngineIn final : public Object<ISequentialInStream> {
public:
    void start() {
        left_ = 0;
        ended_ = false;
    }
    HRESULT Read(void* data, UInt32 size, UInt32* processed) override {
        if (processed) *processed = 0;
        if (size == 0 || ended_) return S_OK;
        if (left_ == 0) {
            std::uint8_t h[4];
            if (!read_all(kIn, h, 4)) return E_ABORT;
            left_ = std::uint32_t(h[0]) | std::uint32_t(h[1]) << 8 | std::uint32_t(h[2]) << 16 | std::uint32_t(h[3]) << 24;
            if (left_ == 0) {
                ended_ = true;
                return S_OK;
            }
        }
        const UInt32 n = std::min(size, left_);
        if (!read_all(kIn, data, n)) return E_ABORT;
        left_ -= n;
        if (processed) *processed = n;
        return S_OK;
    }

private:
    std::uint32_t left_ = 0;
    bool ended_ = false;
};

// Items of an old archive (`old`, in an update) are copied as the library
// stored them: only a renamed one gets new properties, its others read
// back from the old archive, so a rename touches no data either.
class UpdateCallback final
    : public Object<IArchiveUpdateCallback, ICryptoGetTextPassword2, ICryptoGetTextPassword> {
public:
    UpdateCallback(const Plan& p, IInArchive* old) : plan_(p), old_(old) {
        UInt32 count = 0;
        if (old_ != nullptr && old_->GetNumberOfItems(&count) != S_OK) give_up(HelperFault::damaged, 0);
        for (const PlanItem& it : plan_.items) {
            if (it.from == kNewItem) {
                renamed_.push_back(false);
                continue;
            }
            if (old_ == nullptr || it.from >= count) give_up(HelperFault::internal, E_INVALIDARG);
            renamed_.push_back(prop_string(old_, it.from, kpidPath) != it.name);
        }
    }
    HRESULT SetTotal(UInt64) override { return S_OK; }
    HRESULT SetCompleted(const UInt64*) override { return S_OK; }
    HRESULT GetUpdateItemInfo(UInt32 index, Int32* new_data, Int32* new_props, UInt32* index_in_archive) override {
        if (index >= plan_.items.size()) return E_INVALIDARG;
        const PlanItem& it = plan_.items[index];
        const bool old = it.from != kNewItem;
        if (new_data) *new_data = old ? 0 : 1;
        if (new_props) *new_props = !old || renamed_[index] ? 1 : 0;
        if (index_in_archive) *index_in_archive = it.from;
        return S_OK;
    }
    HRESULT GetProperty(UInt32 index, PROPID id, PROPVARIANT* value) override {
        if (index >= plan_.items.size()) return E_INVALIDARG;
        const PlanItem& it = plan_.items[index];
        value->vt = VT_EMPTY;
        if (it.from != kNewItem && id != kpidPath) return old_->GetProperty(it.from, id, value);
        switch (id) {
            case kpidPath:
                value->bstrVal = lib.alloc_string(widen(it.name).c_str());
                if (value->bstrVal == nullptr) return E_OUTOFMEMORY;
                value->vt = VT_BSTR;
                break;
            case kpidIsDir:
            case kpidIsAnti:
                value->vt = VT_BOOL;
                value->boolVal = id == kpidIsDir && it.folder ? -1 : 0;
                break;
            case kpidSize:
                value->vt = VT_UI8;
                value->uhVal = it.size;
                break;
            case kpidAttrib:
                value->vt = VT_UI4;
                value->ulVal = it.attrib;
                break;
            case kpidMTime: {
                const std::uint64_t ft = static_cast<std::uint64_t>(it.mtime + 11644473600) * 10000000;
                value->vt = VT_FILETIME;
                value->filetime = {static_cast<std::uint32_t>(ft), static_cast<std::uint32_t>(ft >> 32)};
                break;
            }
            default: break;
        }
        return S_OK;
    }
    HRESULT GetStream(UInt32 index, ISequentialInStream** in) override {
        *in = nullptr;
        if (index >= plan_.items.size() || plan_.items[index].from != kNewItem) return E_INVALIDARG;
        if (plan_.items[index].folder) return S_OK;
        std::vector<std::uint8_t> give{static_cast<std::uint8_t>(RecordType::give), 4, 0, 0, 0};
        for (int i = 0; i < 4; ++i) give.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
        if (!send(give)) return E_ABORT;
        in_.start();
        in_.AddRef();
        *in = &in_;
        return S_OK;
    }
    HRESULT SetOperationResult(Int32) override { return S_OK; }
    HRESULT CryptoGetTextPassword2(Int32* defined, BSTR* out) override {
        *defined = g_password ? 1 : 0;
        *out = lib.alloc_string(g_password ? widen(*g_password).c_str() : L"");
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // Asked when a solid block that loses an item is decoded to be packed again.
    HRESULT CryptoGetTextPassword(BSTR* out) override {
        *out = lib.alloc_string(g_password ? widen(*g_password).c_str() : L"");
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    const Plan& plan_;
    IInArchive* old_;
    std::vector<bool> renamed_;
    EngineIn in_;
};

// The library seeds its random numbers (AES salts and IVs) from
// /dev/urandom the first time it needs them, which the confinement would
// stop: a one-byte archive made into memory first opens it while that is
// still allowed.
class MemOut final : public Object<IOutStream> {
public:
    HRESULT Write(const void* data, UInt32 size, UInt32* processed) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        if (bytes_.size() < pos_ + size) bytes_.resize(pos_ + size);
        std::memcpy(bytes_.data() + pos_, p, size);
        pos_ += size;
        if (processed) *processed = size;
        return S_OK;
    }
    HRESULT Seek(Int64 offset, UInt32 origin, UInt64* new_position) override {
        const Int64 base = origin == 0 ? 0 : origin == 1 ? static_cast<Int64>(pos_) : static_cast<Int64>(bytes_.size());
        if (base + offset < 0) return E_INVALIDARG;
        pos_ = static_cast<std::size_t>(base + offset);
        if (new_position) *new_position = pos_;
        return S_OK;
    }
    HRESULT SetSize(UInt64 size) override {
        bytes_.resize(size);
        return S_OK;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

class OneByte final : public Object<ISequentialInStream> {
public:
    HRESULT Read(void* data, UInt32 size, UInt32* processed) override {
        const UInt32 n = done_ || size == 0 ? 0 : 1;
        if (n) *static_cast<std::uint8_t*>(data) = 'x';
        done_ = done_ || n == 1;
        if (processed) *processed = n;
        return S_OK;
    }

private:
    bool done_ = false;
};

class WarmCallback final : public Object<IArchiveUpdateCallback, ICryptoGetTextPassword2> {
public:
    HRESULT SetTotal(UInt64) override { return S_OK; }
    HRESULT SetCompleted(const UInt64*) override { return S_OK; }
    HRESULT GetUpdateItemInfo(UInt32, Int32* new_data, Int32* new_props, UInt32* index_in_archive) override {
        if (new_data) *new_data = 1;
        if (new_props) *new_props = 1;
        if (index_in_archive) *index_in_archive = static_cast<UInt32>(-1);
        return S_OK;
    }
    HRESULT GetProperty(UInt32, PROPID id, PROPVARIANT* value) override {
        value->vt = VT_EMPTY;
        if (id == kpidPath) {
            value->bstrVal = lib.alloc_string(L"x");
            value->vt = VT_BSTR;
        } else if (id == kpidSize) {
            value->vt = VT_UI8;
            value->uhVal = 1;
        } else if (id == kpidIsDir || id == kpidIsAnti) {
            value->vt = VT_BOOL;
            value->boolVal = 0;
        }
        return S_OK;
    }
    HRESULT GetStream(UInt32, ISequentialInStream** in) override {
        in_.AddRef();
        *in = &in_;
        return S_OK;
    }
    HRESULT SetOperationResult(Int32) override { return S_OK; }
    HRESULT CryptoGetTextPassword2(Int32* defined, BSTR* out) override {
        *defined = 1;
        *out = lib.alloc_string(L"x");
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    OneByte in_;
};

void warm_random(const GUID& format) {
    IOutArchive* a = nullptr;
    if (lib.create_object(&format, &IOutArchive::iid, reinterpret_cast<void**>(&a)) != S_OK || !a) return;
    MemOut out;
    WarmCallback cb;
    a->UpdateItems(&out, 1, &cb);
    a->Release();
}

Plan read_plan() {
    Plan p;
    std::uint8_t h[10];
    if (!read_all(kIn, h, sizeof h)) give_up(HelperFault::internal, 0);
    p.level = h[0];
    p.encrypt_names = h[1] != 0;
    p.threads = std::uint32_t(h[2]) | std::uint32_t(h[3]) << 8 | std::uint32_t(h[4]) << 16 | std::uint32_t(h[5]) << 24;
    const std::uint32_t count = std::uint32_t(h[6]) | std::uint32_t(h[7]) << 8 | std::uint32_t(h[8]) << 16 |
                                std::uint32_t(h[9]) << 24;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t f[27];
        if (!read_all(kIn, f, sizeof f)) give_up(HelperFault::internal, 0);
        auto le = [&](int at, int n) {
            std::uint64_t v = 0;
            for (int k = n - 1; k >= 0; --k) v = v << 8 | f[at + k];
            return v;
        };
        PlanItem it;
        it.folder = f[0] != 0;
        it.size = le(1, 8);
        it.attrib = static_cast<std::uint32_t>(le(9, 4));
        it.mtime = static_cast<std::int64_t>(le(13, 8));
        it.from = static_cast<std::uint32_t>(le(21, 4));
        it.name.resize(le(25, 2));
        if (!it.name.empty() && !read_all(kIn, it.name.data(), it.name.size())) give_up(HelperFault::internal, 0);
        p.items.push_back(std::move(it));
    }
    return p;
}

// Whether the confinement is in force (the system-call filter is required).
// VL_HELPER_UNCONFINED is set only for a benchmark build's second helper,
// which measures what the confinement costs; the helper that is installed
// and found beside the program is always confined.
bool confined(int spare_write_fd) {
#ifdef VL_HELPER_UNCONFINED
    (void)spare_write_fd;
    return true;
#else
    return helper::confine(kOut, spare_write_fd).seccomp;
#endif
}

void set_properties(IOutArchive* archive, const Plan& plan, bool encrypt_names) {
    ISetProperties* props = nullptr;
    if (archive->QueryInterface(ISetProperties::iid, reinterpret_cast<void**>(&props)) != S_OK || !props)
        give_up(HelperFault::library, 0);
    // At the normal level the library cuts LZMA2's input into blocks of four
    // dictionaries (64 MiB), one per pair of threads: a 300 MB folder keeps
    // fewer than two cores busy. Blocks of two dictionaries measured 2.2 x
    // faster there for 0.5 % more output.
    const wchar_t* names[] = {L"x", L"mt", L"he", L"0"};
    PROPVARIANT values[4];
    values[0].vt = VT_UI4;
    values[0].ulVal = plan.level;
    values[1].vt = VT_UI4;
    values[1].ulVal = plan.threads;
    values[2].vt = VT_BOOL;
    values[2].boolVal = encrypt_names && g_password ? -1 : 0;
    const bool normal = plan.level == 5;
    BSTR method = normal ? lib.alloc_string(L"LZMA2:c=32m") : nullptr;
    values[3].vt = VT_BSTR;
    values[3].bstrVal = method;
    const HRESULT set = props->SetProperties(names, values, normal ? 4 : 3);
    if (method != nullptr) lib.free_string(method);
    props->Release();
    if (set != S_OK) give_up(HelperFault::library, set);
}

int create(const GUID& format) {
    const Plan plan = read_plan();
    IOutArchive* archive = nullptr;
    if (lib.create_object(&format, &IOutArchive::iid, reinterpret_cast<void**>(&archive)) != S_OK || !archive)
        give_up(HelperFault::library, 0);
    set_properties(archive, plan, plan.encrypt_names);

    if (g_password) warm_random(format);
    if (!confined(kFirstVolume)) give_up(HelperFault::internal, 0);
    FileOut out(kFirstVolume);
    UpdateCallback cb(plan, nullptr);
    const HRESULT hr = archive->UpdateItems(&out, static_cast<UInt32>(plan.items.size()), &cb);
    if (hr != S_OK) give_up(HelperFault::damaged, hr);
    archive->Release();
    send(frame_end());
    return 0;
}

// VORLA_7Z_HELPER_TRY_OPEN (tests): once confined, try to create a file,
// which the confinement must stop.
void try_escape() {
    const char* path = std::getenv("VORLA_7Z_HELPER_TRY_OPEN");
    if (path == nullptr || *path == 0) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Reached only if the confinement let the call through.
    if (fd >= 0) write_all(fd, "escaped", 7);
    ::_exit(4);
}

// The old archive (descriptor 3) opened, then written anew into descriptor
// 4 through the same handler, which knows where each old item's packed
// bytes lie. Encrypted names stay encrypted: the library asks for the
// password while opening only when they are.
int update(const GUID& format, std::uint64_t start) {
    const Plan plan = read_plan();
    IInArchive* archive = nullptr;
    if (lib.create_object(&format, &IInArchive::iid, reinterpret_cast<void**>(&archive)) != S_OK || !archive)
        give_up(HelperFault::library, 0);
    if (g_password) warm_random(format);
    const int out_fd = kFirstVolume + 1;
    if (!confined(out_fd)) give_up(HelperFault::internal, 0);
    try_escape();

    Volumes in(1, start);
    OpenCallback open_cb;
    const UInt64 max_start = 0;
    const HRESULT opened = archive->Open(&in, &max_start, &open_cb);
    if (opened != S_OK) {
        if (open_cb.asked) give_up(g_password ? HelperFault::wrong_password : HelperFault::needs_password, opened);
        give_up(opened == S_FALSE ? HelperFault::not_archive : HelperFault::damaged, opened);
    }
    IOutArchive* writer = nullptr;
    if (archive->QueryInterface(IOutArchive::iid, reinterpret_cast<void**>(&writer)) != S_OK || !writer)
        give_up(HelperFault::library, 0);
    set_properties(writer, plan, open_cb.asked);
    FileOut out(out_fd);
    UpdateCallback cb(plan, archive);
    const HRESULT hr = writer->UpdateItems(&out, static_cast<UInt32>(plan.items.size()), &cb);
    if (hr != S_OK) give_up(HelperFault::damaged, hr);
    writer->Release();
    archive->Release();
    send(frame_end());
    return 0;
}

void read_password() {
    std::uint8_t head[5];
    if (!read_all(kIn, head, sizeof head)) give_up(HelperFault::internal, 0);
    const std::uint32_t len = std::uint32_t(head[1]) | std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]) << 16 |
                              std::uint32_t(head[4]) << 24;
    if (len > (1u << 16)) give_up(HelperFault::internal, 0);
    std::string p(len, '\0');
    if (len > 0 && !read_all(kIn, p.data(), len)) give_up(HelperFault::internal, 0);
    if (head[0] != 0) g_password = std::move(p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const std::string_view mode = argv[1];
    const bool walk = mode == "walk";
    if (!walk && mode != "list" && mode != "create" && mode != "update") return 2;
    if (mode == "update" && std::string_view(argv[5]) != "2") return 2;
    const std::uint64_t start = std::strtoull(argv[4], nullptr, 10);
    const int volumes = std::atoi(argv[5]);
    if (volumes < 1 || volumes > 10000) return 2;
    ::signal(SIGPIPE, SIG_IGN);  // an engine that went away: writes fail, the helper ends
    // Nothing else of the parent's stays open here.
    ::close_range(static_cast<unsigned>(kFirstVolume + volumes), ~0u, 0);

    read_password();
    load_library(argv[2]);
    const auto format = format_id(argv[3]);
    if (!format) give_up(HelperFault::library, 0);
    if (mode == "create") return create(*format);
    if (mode == "update") return update(*format, start);
    IInArchive* archive = nullptr;
    if (lib.create_object(&*format, &IInArchive::iid, reinterpret_cast<void**>(&archive)) != S_OK || !archive)
        give_up(HelperFault::library, 0);
    if (!confined(-1)) give_up(HelperFault::internal, 0);
    try_escape();

    Volumes in(volumes, start);
    OpenCallback open_cb;
    const UInt64 max_start = 0;
    const HRESULT opened = archive->Open(&in, &max_start, &open_cb);
    if (opened != S_OK) {
        if (open_cb.asked) give_up(g_password ? HelperFault::wrong_password : HelperFault::needs_password, opened);
        give_up(opened == S_FALSE ? HelperFault::not_archive : HelperFault::damaged, opened);
    }
    in.restart_reached();
    UInt32 count = 0;
    if (archive->GetNumberOfItems(&count) != S_OK) give_up(HelperFault::damaged, 0);
    if (!send(frame_count(count))) return 3;
    if (!walk) {
        for (UInt32 i = 0; i < count; ++i)
            if (!send(frame_entry(entry_of(archive, i, in.reached())))) return 3;
        send(frame_end());
        return 0;
    }
    // The engine says how the walk goes: 'T' the library only tests, 'X'
    // it decodes the entries' bytes.
    char how = 0;
    if (!read_all(kIn, &how, 1) || (how != 'T' && how != 'X')) return 3;
    ExtractCallback cb(archive, in, how == 'T');
    const HRESULT hr = archive->Extract(nullptr, static_cast<UInt32>(-1), how == 'T' ? 1 : 0, &cb);
    if (hr != S_OK) give_up(HelperFault::damaged, hr);
    send(frame_end());
    return 0;
}
