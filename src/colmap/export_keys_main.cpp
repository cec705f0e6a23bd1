// pellanor-colmap-keys: key files and an image list from a COLMAP database.

#include <iostream>
#include <string>

#include "colmap/colmap_database.h"
#include "colmap/colmap_key_export.h"

// Exit codes: 2 for a wrong number of arguments, 1 when the database cannot be opened or the
// export fails, 0 on success.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cout << "Usage: pellanor-colmap-keys DATABASE OUTDIR\n\n"
                     "Writes OUTDIR/<image name without its extension>.key for every image of the COLMAP\n"
                     "database (positions moved from COLMAP's pixel corners to pixel centres) and\n"
                     "OUTDIR/list.txt naming the images, ready for pellanor OUTDIR/list.txt ...\n";
        return 2;
    }
    std::string error;
    const std::unique_ptr<colmap_database> db = colmap_database::open(argv[1], colmap_access::read_only, error);
    int n_files = 0;
    // The null test must come first, as the export dereferences db. Both steps report through the
    // same error string, so one message line serves either failure.
    if (!db || !export_colmap_key_files(*db, argv[2], n_files, error)) {
        std::cerr << "[ERROR] " << error << std::endl;
        return 1;
    }
    std::cout << "Wrote " << n_files << " key files and " << argv[2] << "/list.txt" << std::endl;
    return 0;
}
