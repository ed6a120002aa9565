/*
 * Checks whether a directory's free bytes and inodes would stay at or above a floor after a
 * planned use, and words the shortfall.
 */
#include "common/files.h"
#include "common/strings.h"

FloorCheck space_above_floor(const SpaceFloor& floor, uint64_t more_bytes, uint64_t more_inodes) {
    if (floor.bytes == 0 && floor.inodes == 0)
        return FloorCheck::Above;
    FreeSpace free_space;
    // A failed query counts as Above, so the caller can't tell it from ample room.
    if (!file_free_space(floor.dir, &free_space))
        return FloorCheck::Above;
    // With a floor of 100 and 20 more to use, 120 free bytes pass and 119 don't.
    if (floor.bytes > 0 && free_space.bytes < floor.bytes + more_bytes)
        return FloorCheck::ShortOfBytes;
    if (floor.inodes > 0 && free_space.inodes_known && free_space.inodes < floor.inodes + more_inodes)
        return FloorCheck::ShortOfInodes;
    return FloorCheck::Above;
}

void floor_words(const SpaceFloor& floor, FloorCheck check, char* out, size_t capacity) {
    TextBuilder words(out, capacity);
    if (check == FloorCheck::ShortOfInodes)
        words.add("fewer than ").add_number(static_cast<long long>(floor.inodes)).add(" inodes free");
    else
        words.add("less than ").add_number(static_cast<long long>(floor.bytes / (1024 * 1024))).add(" MiB free");
}
