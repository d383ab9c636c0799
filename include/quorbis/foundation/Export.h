/// \file Symbol visibility and nullability markers shared by every public header.
#pragma once

#if defined(QUORBIS_BUILDING_LIBRARY)
#define QB_EXPORT __attribute__((visibility("default")))
#else
#define QB_EXPORT
#endif

// Marks a pointer that may be null. Clang checks it; other compilers see nothing.
#if defined(__clang__)
#define QB_NULLABLE _Nullable
#define QB_NONNULL _Nonnull
#else
#define QB_NULLABLE
#define QB_NONNULL
#endif

// printf-style format checking for logging and message helpers.
#define QB_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
