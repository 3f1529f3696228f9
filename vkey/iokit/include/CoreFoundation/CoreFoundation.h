/* Stand-in for the CoreFoundation calls the macOS channel back-end makes, so that
 * the back-end compiles and runs unchanged on Linux against virtual keys. It
 * declares exactly what the back-end uses, nothing more; on Apple platforms the
 * build uses the real framework instead of this folder. */
#ifndef TOLVEX_STANDIN_COREFOUNDATION_H
#define TOLVEX_STANDIN_COREFOUNDATION_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef long CFIndex;
typedef unsigned long CFTypeID;

/* Every object is reference counted: a Create or Copy call hands one reference
 * to the caller, CFRetain adds one, CFRelease drops one. */
typedef const void* CFTypeRef;
typedef const struct StandInCFAllocator* CFAllocatorRef;
typedef const struct StandInCFString* CFStringRef;
typedef const struct StandInCFNumber* CFNumberRef;
typedef const struct StandInCFSet* CFSetRef;
typedef const struct StandInCFDictionary* CFDictionaryRef;

typedef CFIndex CFNumberType;
enum { kCFNumberSInt32Type = 3 };

extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);

CFTypeID CFNumberGetTypeID(void);
/* Stores the number converted to the type asked for; only kCFNumberSInt32Type is
 * offered. False when the conversion is not possible. */
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

CFIndex CFSetGetCount(CFSetRef set);
/* Copies the set's members into values (CFSetGetCount entries), without retaining them. */
void CFSetGetValues(CFSetRef set, const void** values);

/* A string that lives as long as the process, for CFSTR. */
CFStringRef StandInConstantString(const char* text);
#define CFSTR(text) StandInConstantString("" text "")

#ifdef __cplusplus
}
#endif

#endif
