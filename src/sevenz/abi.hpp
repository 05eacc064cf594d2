// The archive interfaces of the system's 7-Zip format library (7z.so, loaded
// at run time), declared here from the library's public ABI: COM-style
// objects whose first word points at a table of methods. Only what this
// program calls or implements is declared.
//
// How the Linux build lays them out (checked against 7z.so 26.02 by reading
// a handler's method table through dladdr):
//   - IUnknown is QueryInterface, AddRef, Release and nothing more: no
//     virtual destructor follows (older p7zip builds had one), so the first
//     method of a derived interface is slot 3;
//   - HRESULT is a 32-bit int, UInt32 and Int32 are 32 bits;
//   - BSTR is a wchar_t string (UTF-32 here) with a length word before it,
//     made and freed only by the library's SysAllocString/SysFreeString;
//   - PROPVARIANT is 16 bytes: the type (u16), three padding u16, 8 bytes
//     of value; VARIANT_BOOL is a 16-bit short, -1 true.
// Interface ids are {23170F69-40C1-278A-0000-00GG00II0000} for group GG,
// interface II; a format's class id is {23170F69-40C1-278A-1000-000110FF0000}.
#pragma once

#include <cstdint>
#include <cstring>

namespace vl::sevenz::abi {

using HRESULT = std::int32_t;
using UInt32 = std::uint32_t;
using Int32 = std::int32_t;
using UInt64 = std::uint64_t;
using Int64 = std::int64_t;
using PROPID = std::uint32_t;
using VARTYPE = std::uint16_t;
using BSTR = wchar_t*;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

struct GUID {
    std::uint32_t d1;
    std::uint16_t d2, d3;
    std::uint8_t d4[8];
    friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};

constexpr GUID interface_id(std::uint8_t group, std::uint8_t id) {
    return GUID{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, id, 0, 0}};
}
constexpr GUID format_class_id(std::uint8_t format) {
    return GUID{0x23170F69, 0x40C1, 0x278A, {0x10, 0, 0, 0x01, 0x10, format, 0, 0}};
}
inline constexpr GUID kIID_IUnknown{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_FILETIME = 64,
};

struct FILETIME {
    std::uint32_t low, high;
};

struct PROPVARIANT {
    VARTYPE vt = VT_EMPTY;
    std::uint16_t reserved1 = 0, reserved2 = 0, reserved3 = 0;
    union {
        std::int16_t boolVal;
        std::uint32_t ulVal;
        std::uint64_t uhVal;
        std::int64_t hVal;
        FILETIME filetime;
        BSTR bstrVal;
    };
    PROPVARIANT() : uhVal(0) {}
};
static_assert(sizeof(PROPVARIANT) == 16);

// Item properties (kpid…) this program reads or gives.
enum : PROPID {
    kpidPath = 3,
    kpidIsDir = 6,
    kpidSize = 7,
    kpidPackSize = 8,
    kpidAttrib = 9,
    kpidCTime = 10,
    kpidATime = 11,
    kpidMTime = 12,
    kpidSolid = 13,
    kpidEncrypted = 15,
    kpidCRC = 19,
    kpidIsAnti = 21,
    kpidMethod = 22,
    kpidPhySize = 44,
    kpidPosixAttrib = 53,
    kpidSymLink = 54,
    kpidError = 55,
    kpidErrorFlags = 71,
    kpidHardLink = 90,
};

// Format properties asked of the library's list of formats.
enum : PROPID { kHandlerName = 0, kHandlerClassID = 1 };

// NExtract::NAskMode and NExtract::NOperationResult
enum : Int32 { kAskExtract = 0, kAskTest = 1, kAskSkip = 2 };
enum : Int32 {
    kOpOK = 0,
    kOpUnsupportedMethod = 1,
    kOpDataError = 2,
    kOpCRCError = 3,
    kOpUnavailable = 4,
    kOpUnexpectedEnd = 5,
    kOpDataAfterEnd = 6,
    kOpIsNotArc = 7,
    kOpHeadersError = 8,
    kOpWrongPassword = 9,
};

// Windows' attribute bits as 7z keeps them; with the extension bit set the
// upper 16 bits are the POSIX mode.
inline constexpr UInt32 kAttribDirectory = 0x10;
inline constexpr UInt32 kAttribUnixExtension = 0x8000;

// ---- interfaces ---------------------------------------------------------

struct IUnknown {
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual UInt32 AddRef() = 0;
    virtual UInt32 Release() = 0;
};

// group 0
struct IProgress : IUnknown {
    static constexpr GUID iid = interface_id(0, 0x05);
    virtual HRESULT SetTotal(UInt64 total) = 0;
    virtual HRESULT SetCompleted(const UInt64* complete) = 0;
};

// group 3: streams
struct ISequentialInStream : IUnknown {
    static constexpr GUID iid = interface_id(3, 0x01);
    virtual HRESULT Read(void* data, UInt32 size, UInt32* processed) = 0;
};
struct ISequentialOutStream : IUnknown {
    static constexpr GUID iid = interface_id(3, 0x02);
    virtual HRESULT Write(const void* data, UInt32 size, UInt32* processed) = 0;
};
// Seek origins: 0 set, 1 current, 2 end.
struct IInStream : ISequentialInStream {
    static constexpr GUID iid = interface_id(3, 0x03);
    virtual HRESULT Seek(Int64 offset, UInt32 origin, UInt64* new_position) = 0;
};
struct IOutStream : ISequentialOutStream {
    static constexpr GUID iid = interface_id(3, 0x04);
    virtual HRESULT Seek(Int64 offset, UInt32 origin, UInt64* new_position) = 0;
    virtual HRESULT SetSize(UInt64 size) = 0;
};

// group 5: passwords
struct ICryptoGetTextPassword : IUnknown {
    static constexpr GUID iid = interface_id(5, 0x10);
    virtual HRESULT CryptoGetTextPassword(BSTR* password) = 0;
};
struct ICryptoGetTextPassword2 : IUnknown {
    static constexpr GUID iid = interface_id(5, 0x11);
    virtual HRESULT CryptoGetTextPassword2(Int32* password_is_defined, BSTR* password) = 0;
};

// group 6: archives
struct ISetProperties : IUnknown {
    static constexpr GUID iid = interface_id(6, 0x03);
    virtual HRESULT SetProperties(const wchar_t* const* names, const PROPVARIANT* values, UInt32 count) = 0;
};
struct IArchiveOpenCallback : IUnknown {
    static constexpr GUID iid = interface_id(6, 0x10);
    virtual HRESULT SetTotal(const UInt64* files, const UInt64* bytes) = 0;
    virtual HRESULT SetCompleted(const UInt64* files, const UInt64* bytes) = 0;
};
struct IArchiveExtractCallback : IProgress {
    static constexpr GUID iid = interface_id(6, 0x20);
    virtual HRESULT GetStream(UInt32 index, ISequentialOutStream** out, Int32 ask_mode) = 0;
    virtual HRESULT PrepareOperation(Int32 ask_mode) = 0;
    virtual HRESULT SetOperationResult(Int32 result) = 0;
};
struct IInArchive : IUnknown {
    static constexpr GUID iid = interface_id(6, 0x60);
    virtual HRESULT Open(IInStream* stream, const UInt64* max_check_start, IArchiveOpenCallback* callback) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetNumberOfItems(UInt32* count) = 0;
    virtual HRESULT GetProperty(UInt32 index, PROPID id, PROPVARIANT* value) = 0;
    virtual HRESULT Extract(const UInt32* indices, UInt32 count, Int32 test, IArchiveExtractCallback* callback) = 0;
    virtual HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* value) = 0;
    // (the property-description methods follow; not called here)
};
struct IArchiveUpdateCallback : IProgress {
    static constexpr GUID iid = interface_id(6, 0x80);
    virtual HRESULT GetUpdateItemInfo(UInt32 index, Int32* new_data, Int32* new_props, UInt32* index_in_archive) = 0;
    virtual HRESULT GetProperty(UInt32 index, PROPID id, PROPVARIANT* value) = 0;
    virtual HRESULT GetStream(UInt32 index, ISequentialInStream** in) = 0;
    virtual HRESULT SetOperationResult(Int32 result) = 0;
};
struct IOutArchive : IUnknown {
    static constexpr GUID iid = interface_id(6, 0xA0);
    virtual HRESULT UpdateItems(ISequentialOutStream* out, UInt32 count, IArchiveUpdateCallback* callback) = 0;
    virtual HRESULT GetFileTimeType(UInt32* type) = 0;
};

// The library's exported functions.
using CreateObjectFn = HRESULT (*)(const GUID* class_id, const GUID* iid, void** out);
using GetNumberOfFormatsFn = HRESULT (*)(UInt32* count);
using GetHandlerProperty2Fn = HRESULT (*)(UInt32 format, PROPID id, PROPVARIANT* value);
using SysAllocStringFn = BSTR (*)(const wchar_t* s);
using SysFreeStringFn = void (*)(BSTR s);
using VariantClearFn = HRESULT (*)(PROPVARIANT* v);

}  // namespace vl::sevenz::abi
