// Stand-in for the macOS header of the same name (macOS check): the heap's
// zones and their statistics as documented in malloc(3) and the header's
// own description of malloc_zone_statistics.
#pragma once

#include <stddef.h>

extern "C" {
typedef struct _malloc_zone_t malloc_zone_t;

typedef struct malloc_statistics_t {
  unsigned blocks_in_use;
  size_t size_in_use;      // bytes in allocated blocks
  size_t max_size_in_use;  // high-water mark of size_in_use
  size_t size_allocated;   // bytes the zone holds from the system
} malloc_statistics_t;

malloc_zone_t* malloc_default_zone(void);
// Statistics of one zone; of every zone together when zone is null.
void malloc_zone_statistics(malloc_zone_t* zone, malloc_statistics_t* stats);
// Usable size of an allocated block.
size_t malloc_size(const void* ptr);
}
