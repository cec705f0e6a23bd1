#include "report/image_size.h"

#include <cstdio>

#include <unistd.h>

#include <stb/stb_image.h>

#include "io/file_streams.h"

bool read_image_size(const std::string& path, int& width, int& height) {
    // Only a regular file is looked into: a FIFO or a device named like an
    // image would otherwise be waited on.
    bool not_regular = false;
    int error_number = 0;
    off_t size = 0;
    const int fd = open_regular_file(path, not_regular, error_number, size);
    if (fd < 0) return false;
    std::FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return false;
    }
    int w = 0, h = 0, comp = 0;
    const int ok = stbi_info_from_file(f, &w, &h, &comp);
    std::fclose(f);
    if (!ok || w <= 0 || h <= 0) return false;
    width = w;
    height = h;
    return true;
}
