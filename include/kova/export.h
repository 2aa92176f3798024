#pragma once

// The module is built with hidden visibility; the native API is exported explicitly.
#if defined(__GNUC__)
#define KOVA_API __attribute__((visibility("default")))
#else
#define KOVA_API
#endif
