#pragma once

// MORAVEL_SANITIZED is 1 in a build under a sanitizer runtime (gcc or clang), whose allocator
// keeps freed memory in quarantine and owns operator new.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORAVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MORAVEL_SANITIZED 1
#endif
#endif
#ifndef MORAVEL_SANITIZED
#define MORAVEL_SANITIZED 0
#endif
