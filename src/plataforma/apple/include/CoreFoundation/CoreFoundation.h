#pragma once
/// Stand-in for the Core Foundation calls the keychain code makes, for builds without the
/// Apple frameworks. Same names, types and ownership rules; objects are reference counted
/// and scripted/inspected through plataforma/apple/roteiro.h.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef int32_t SInt32;
typedef SInt32 OSStatus;
typedef signed long CFIndex;
typedef uint32_t CFStringEncoding;

/// Text encoding number for UTF-8.
enum { kCFStringEncodingUTF8 = 0x08000100 };

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  CFRange r;
  r.location = location;
  r.length = length;
  return r;
}

/// Object kinds (opaque; the tags are ours).
typedef const void* CFTypeRef;
typedef const struct kovCFAllocator* CFAllocatorRef;
typedef const struct kovCFData* CFDataRef;
typedef const struct kovCFString* CFStringRef;
typedef const struct kovCFArray* CFArrayRef;
typedef const struct kovCFDictionary* CFDictionaryRef;
typedef const struct kovCFBoolean* CFBooleanRef;
typedef struct kovCFError* CFErrorRef;

/// Callback tables are never used by our code: it always passes NULL.
typedef struct kovCFArrayCallBacks CFArrayCallBacks;
typedef struct kovCFDictionaryKeyCallBacks CFDictionaryKeyCallBacks;
typedef struct kovCFDictionaryValueCallBacks CFDictionaryValueCallBacks;

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFBooleanRef kCFBooleanTrue;

/// Lifetime.
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

/// Data: CFDataCreate copies the bytes; NULL on failure.
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const UInt8* CFDataGetBytePtr(CFDataRef data);

/// Strings.
const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef s);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cStr, CFStringEncoding encoding);

/// Collections. Without callbacks a dictionary neither retains its entries nor compares
/// keys by value.
CFIndex CFArrayGetCount(CFArrayRef array);
void CFArrayGetValues(CFArrayRef array, CFRange range, const void** values);
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);

/// Errors.
CFIndex CFErrorGetCode(CFErrorRef err);
CFStringRef CFErrorGetDomain(CFErrorRef err);
CFStringRef CFErrorCopyDescription(CFErrorRef err);

#ifdef __cplusplus
}
#endif
