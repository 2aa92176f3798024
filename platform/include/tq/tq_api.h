#ifndef TQ_API_H
#define TQ_API_H

/* Symbols of the emulated platform libraries are exported explicitly (the build hides the rest). */
#if defined(__GNUC__)
#define TQ_API __attribute__((visibility("default")))
#else
#define TQ_API
#endif

#endif
