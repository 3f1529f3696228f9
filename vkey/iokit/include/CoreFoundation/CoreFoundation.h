/* Stand-in for the CoreFoundation calls the macOS channel back-end makes, so that
 * the back-end compiles and runs unchanged on Linux against virtual keys. It
 * declares exactly what the back-end uses, nothing more, with the platform's
 * names and meanings; on Apple platforms the build uses the real framework
 * instead of this folder. */
#ifndef TOLVEX_STANDIN_COREFOUNDATION_H
#define TOLVEX_STANDIN_COREFOUNDATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef int32_t SInt32;
typedef double CFTimeInterval;

/* Every object is reference counted: a Create or Copy call hands one reference
 * to the caller, CFRetain adds one, CFRelease drops one; a Get call hands none. */
typedef const void* CFTypeRef;
typedef const struct StandInCFAllocator* CFAllocatorRef;
typedef const struct StandInCFString* CFStringRef;
typedef const struct StandInCFNumber* CFNumberRef;
typedef const struct StandInCFSet* CFSetRef;
typedef const struct StandInCFDictionary* CFDictionaryRef;
typedef struct StandInCFDictionary* CFMutableDictionaryRef;
typedef const struct StandInCFArray* CFArrayRef;
typedef struct StandInCFArray* CFMutableArrayRef;
typedef struct StandInCFRunLoop* CFRunLoopRef;

typedef CFIndex CFNumberType;
enum { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4 };

extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);

CFTypeID CFNumberGetTypeID(void);
/* A new number holding *value, read as the given type; null on failure. */
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
/* Stores the number converted to the type asked for; false when the conversion
 * loses the value. */
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

CFIndex CFSetGetCount(CFSetRef set);
/* Copies the set's members into values (CFSetGetCount entries), without retaining them. */
void CFSetGetValues(CFSetRef set, const void** values);

/* Collections that retain what they hold (the kCFType callbacks are the only ones offered). */
typedef struct { int retainsKeys; } CFDictionaryKeyCallBacks;
typedef struct { int retainsValues; } CFDictionaryValueCallBacks;
typedef struct { int retainsValues; } CFArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);

/* The calling thread's run loop (not retained). Running it in a mode delivers the
 * callbacks of the sources scheduled in that mode. */
enum {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4
};
CFRunLoopRef CFRunLoopGetCurrent(void);
SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);

/* A string that lives as long as the process, for CFSTR. */
CFStringRef StandInConstantString(const char* text);
#define CFSTR(text) StandInConstantString("" text "")

#ifdef __cplusplus
}
#endif

#endif
