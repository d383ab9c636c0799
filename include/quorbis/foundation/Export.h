/// \file Symbol visibility and nullability markers shared by every public header.
#pragma once

#if defined(QUORBIS_BUILDING_LIBRARY)
#define QB_EXPORT __attribute__((visibility("default")))
#else
#define QB_EXPORT
#endif

// Marks a pointer that may be null. Documentation only: clang's nullability attributes would ask
// every other pointer of a header for a marker as well.
#define QB_NULLABLE
#define QB_NONNULL

// printf-style format checking for logging and message helpers.
#define QB_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
