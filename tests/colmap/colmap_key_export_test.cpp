// Key files exported from a COLMAP database: what the key-file reader reads
// back, written whole or not at all, and the pellanor-colmap-keys program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "colmap/colmap_database.h"
#include "colmap/colmap_features.h"
#include "colmap/colmap_key_export.h"
#include "colmap_fixture.h"
#include "io/input_files.h"

namespace {

using colmap_fixture::connection;

// Floats are compared with EXPECT_EQ, so one bit of rounding in a position, scale, orientation or
// descriptor value fails. The size check is an ASSERT because the loop indexes b by the size of a;
// when it fails it leaves this helper, while the calling test goes on.
void expect_same_features(const feature_set& a, const feature_set& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(a[k].x, b[k].x);
        EXPECT_EQ(a[k].y, b[k].y);
        EXPECT_EQ(a[k].scale, b[k].scale);
        EXPECT_EQ(a[k].ori, b[k].ori);
        EXPECT_EQ(a[k].descr, b[k].descr);
    }
}

// Shortest digits that read back as the same float, in the key reader's
// order (row before column).
TEST(ColmapExport, KeyFileTextReadsBackExactly) {
    // The values strain the number format: 767.99994 and -3.1415927 need eight digits, 1e-7 and
    // 1e-30 need an exponent, 3.4e38 is close to the largest float, and zero and a negative
    // position are included.
    feature_set feats = {colmap_fixture::make_feature(0.1f, 767.99994f, 1.0e-7f, -3.1415927f, 0, 0),
                         colmap_fixture::make_feature(12345.678f, 0.0f, 123.456f, 0.718f, 200, 1),
                         colmap_fixture::make_feature(-0.5f, 1e-30f, 3.4e38f, 0.0f, 255, 2)};
    const std::string text = key_file_text(feats);
    // The header "3 128" ends with the newline at index 5, so a search from index 9 skips it and
    // finds the end of the first keypoint's line. The first feature has x 0.1 and y 767.99994, and
    // y comes first in the text.
    EXPECT_EQ(text.substr(0, text.find('\n', 9) + 1), "3 128\n767.99994 0.1 1e-07 -3.1415927\n");
    temp_dir dir;
    write_file(dir / "x.key", text);
    feature_set back;
    std::string error;
    ASSERT_TRUE(read_key_file(dir / "x.key", back, error)) << error;
    expect_same_features(back, feats);

    // An empty set still gets a header with the descriptor length, so the file stays readable as
    // zero keypoints.
    EXPECT_EQ(key_file_text({}), "0 128\n");
}

// The output folder does not exist beforehand, so the export has to create it and the subfolder
// that sub/c.png needs. The result is then read through the list, as a matcher would, and compared
// with the database.
TEST(ColmapExport, WritesTheKeyFilesAListWouldRead) {
    temp_dir dir;
    const std::string path = dir / "db.db";
    colmap_fixture::create_small(path);
    std::string error;
    const auto db = colmap_database::open(path, colmap_access::read_only, error);
    ASSERT_TRUE(db) << error;
    const std::string out = dir / "keys";
    int n = 0;
    ASSERT_TRUE(export_colmap_key_files(*db, out, n, error)) << error;
    // The count covers key files and leaves out list.txt.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(read_file(out + "/list.txt"), "a.jpg\nb.jpg\nsub/c.png\n");
    // Directory order is unspecified, hence the sort. The listing goes one level deep and includes
    // names starting with a dot, so a scratch folder left behind would show up here.
    std::vector<std::string> entries = list_dir(out);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"a.key", "b.key", "list.txt", "sub"}));

    const std::vector<std::string> keys = list_key_paths(out + "/list.txt");
    ASSERT_EQ(keys, (std::vector<std::string>{out + "/a.key", out + "/b.key", out + "/sub/c.key"}));
    std::vector<colmap_image> images;
    ASSERT_TRUE(read_colmap_images(*db, images, error)) << error;
    // Key k is paired with image k, which holds because the list is written in the order in which
    // read_colmap_images returns the images.
    for (std::size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE(keys[k]);
        feature_set from_key, from_db;
        ASSERT_TRUE(read_key_file(keys[k], from_key, error)) << error;
        ASSERT_TRUE(read_colmap_features(*db, images[k], from_db, error)) << error;
        expect_same_features(from_key, from_db);
    }
}

// The scratch folder's own layout is no name an image may not have: a key
// file at ".old/" is written, and written over, as any other.
TEST(ColmapExport, AnImageNameMeetsNothingOfTheScratchFolder) {
    temp_dir dir;
    const std::string path = dir / "db.db";
    colmap_fixture::create_small(path);
    // The temporary connection ends with this statement, so the rename is done before the database
    // is opened for the export.
    connection(path).exec("UPDATE images SET name = '.old/b.jpg' WHERE image_id = 2");
    std::string error;
    const auto db = colmap_database::open(path, colmap_access::read_only, error);
    ASSERT_TRUE(db) << error;
    const std::string out = dir / "keys";
    // The first run creates the folder and its files; the second finds them all in place and has
    // to replace them with the same result.
    for (int run = 0; run < 2; ++run) {
        int n = 0;
        ASSERT_TRUE(export_colmap_key_files(*db, out, n, error)) << error;
        EXPECT_EQ(n, 3);
        // The renamed image keeps its second place although ".old/b.jpg" sorts before "a.jpg": the
        // list does not follow the order of the names.
        EXPECT_EQ(list_key_paths(out + "/list.txt"),
                  (std::vector<std::string>{out + "/a.key", out + "/.old/b.key", out + "/sub/c.key"}));
        EXPECT_TRUE(path_exists(out + "/.old/b.key"));
    }
}

// Any refusal, early or after some files are written, leaves the output
// folder as it was: an existing key file keeps its content, no scratch stays.
TEST(ColmapExport, WritesAllOrNothing) {
    // The sql damages a fresh fixture database in one way; expected is a part of the error
    // message, not the whole of it.
    struct refusal_case {
        const char* label;
        const char* sql;
        const char* expected;
    };
    // The name cases can be refused before anything is written. a.jpg and a.png collide because
    // the extension is replaced, giving a.key twice. The corrupt last image overwrites the first
    // four bytes of its keypoints with a float NaN (substr counts from 1, so 5 keeps the rest);
    // images 1 and 2 are still good, which makes this the late failure.
    const refusal_case cases[] = {
        {"name leaving the folder", "UPDATE images SET name = '../b.jpg' WHERE image_id = 2",
         "image 2 (../b.jpg): the name is not a plain relative path"},
        {"absolute name", "UPDATE images SET name = '/photos/b.jpg' WHERE image_id = 2", "the name is an absolute path"},
        {"empty part", "UPDATE images SET name = 'sub//c.png' WHERE image_id = 7", "not a plain relative path"},
        {"white space", "UPDATE images SET name = 'my b.jpg' WHERE image_id = 2",
         "the name holds white space, which an image list cannot"},
        {"a NUL byte", "UPDATE images SET name = CAST(X'6200782E6A7067' AS TEXT) WHERE image_id = 2",
         "image 2 (b?x.jpg): the name holds a control character, which no list or pair file can name"},
        {"one key file for two images", "UPDATE images SET name = 'a.png' WHERE image_id = 2",
         "images a.jpg and a.png would share the key file"},
        {"corrupt last image", "UPDATE keypoints SET data = CAST(X'0000C07F' || substr(data, 5) AS BLOB) WHERE image_id = 7",
         "image 7 (sub/c.png): keypoint 0: position or shape is not a finite number"},
        {"corrupt shape", "UPDATE descriptors SET cols = 64 WHERE image_id = 1", "descriptors have 64 values"},
    };
    for (const refusal_case& c : cases) {
        // Both starting states matter: an existing folder must keep its content, and a folder that
        // the export would have created must not remain.
        for (const bool folder_exists : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (folder_exists ? ", into an existing folder" : ""));
            temp_dir dir;
            const std::string path = dir / "db.db";
            colmap_fixture::create_small(path);
            {
                // The inner block closes this connection before the export opens the same file.
                connection raw(path);
                raw.exec(c.sql);
            }
            std::string error;
            const auto db = colmap_database::open(path, colmap_access::read_only, error);
            ASSERT_TRUE(db) << error;
            const std::string out = dir / "keys";
            if (folder_exists) {
                ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
                // a.key is a name that the export itself writes, so replacing files before the
                // last image has been checked would change this content.
                write_file(out + "/a.key", "old");
            }
            // Starting at -1 shows that a refused export sets the count to 0 itself.
            int n = -1;
            EXPECT_FALSE(export_colmap_key_files(*db, out, n, error));
            EXPECT_EQ(n, 0);
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
            if (folder_exists) {
                EXPECT_EQ(list_dir(out), std::vector<std::string>{"a.key"});
                EXPECT_EQ(read_file(out + "/a.key"), "old");
            } else {
                EXPECT_FALSE(path_exists(out));
            }
        }
    }
}

// Exit status 0 is success, 1 a failed export and 2 wrong usage. Errors go to stderr, while the
// success line and the usage text go to stdout.
TEST(ColmapExport, ProgramWritesKeysOrOneErrorLine) {
    temp_dir dir;
    const std::string path = dir / "db.db";
    colmap_fixture::create_small(path);

    run_result r = run_program(PELLANOR_COLMAP_KEYS_BIN, {path, dir / "out"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote 3 key files and " + (dir / "out") + "/list.txt\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(path_exists(dir / "out/sub/c.key"));

    // SQLite opens a file without reading it, so a file of another kind is noticed at the first
    // query, here the one for the schema. That comes before the output folder is made, so out2
    // must not exist.
    write_file(dir / "not.db", "hello");
    r = run_program(PELLANOR_COLMAP_KEYS_BIN, {dir / "not.db", dir / "out2"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[ERROR] " + (dir / "not.db") + ": cannot read the schema: file is not a database\n");
    EXPECT_FALSE(path_exists(dir / "out2"));

    r = run_program(PELLANOR_COLMAP_KEYS_BIN, {path}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.find("Usage: pellanor-colmap-keys DATABASE OUTDIR"), 0u);
}

// Every file below a folder, through no link, by its path below it; a link
// shows as "-> target".
std::map<std::string, std::string> tree_of(const std::string& dir, const std::string& below = "") {
    // A map is ordered by path, so two snapshots compare equal whatever order the directory
    // listings came in.
    std::map<std::string, std::string> files;
    for (const std::string& name : list_dir(dir)) {
        const std::string path = dir + "/" + name, key = below + name;
        struct stat st;
        // lstat describes a link itself; stat would follow it and report the target's type.
        lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            const auto inner = tree_of(path, key + "/");
            files.insert(inner.begin(), inner.end());
            // The folder gets an entry of its own, so an empty folder created or removed also
            // changes the snapshot. The trailing slash keeps it apart from a file of the same
            // name.
            files[key + "/"] = "";
        } else if (S_ISLNK(st.st_mode)) {
            char target[256] = {};
            // readlink writes no terminating zero; its return value gives the length of the
            // target.
            files[key] = "-> " + std::string(target, readlink(path.c_str(), target, sizeof target - 1));
        } else {
            files[key] = read_file(path);
        }
    }
    return files;
}

// What the program leaves in OUTDIR when it must refuse (everything as it
// was) and when a killed export left its scratch folder (taken over).
TEST(ColmapExport, ProgramReplacesAllOrNothingAndTakesOverAKilledExportsScratch) {
    const struct {
        const char* what;
        std::function<void(const std::string& dir)> setup;
        const char* database;  // below the fixture's folder
        int status;
        std::string error;  // with @ for the fixture's folder
    } cases[] = {
        {"a folder at a key file's name",
         [](const std::string& dir) {
             // a.key and list.txt could be replaced, b.key could not, so the old content survives
             // only if no file is replaced once one target is refused.
             mkdir((dir + "/out").c_str(), 0755);
             write_file(dir + "/out/a.key", "OLD\n");
             write_file(dir + "/out/list.txt", "OLDLIST\n");
             mkdir((dir + "/out/b.key").c_str(), 0755);
         },
         "db.db", 1, "@/out/b.key: not a regular file; nothing was written"},
        {"a link at a key file's name",
         [](const std::string& dir) {
             mkdir((dir + "/out").c_str(), 0755);
             symlink("../victim.txt", (dir + "/out/a.key").c_str());
         },
         "db.db", 1, "@/out/a.key: a symbolic link, which is not replaced (name the file it points to); nothing was written"},
        {"a link on the way",
         [](const std::string& dir) {
             // Followed, this link would put sub/c.key into the fixture's folder, outside OUTDIR.
             mkdir((dir + "/out").c_str(), 0755);
             symlink("..", (dir + "/out/sub").c_str());
         },
         "db.db", 1, "@/out/sub: not a folder; nothing was written"},
        {"the database as list.txt",
         [](const std::string& dir) {
             // A hard link is a regular file with a path of its own, so neither the file type nor
             // a comparison of paths gives the database away; the file's identity does.
             mkdir((dir + "/out").c_str(), 0755);
             link((dir + "/db.db").c_str(), (dir + "/out/list.txt").c_str());
         },
         "db.db", 1, "@/out/list.txt: it is the COLMAP database of this run (@/db.db); nothing was written"},
        {"a killed export's scratch",
         [](const std::string& dir) {
             // No process holds a lock on this scratch folder, which marks it as abandoned. The
             // link inside has the name of a key file to be written, so writing through it instead
             // of removing it would change victim.txt.
             mkdir((dir + "/out").c_str(), 0755);
             mkdir((dir + "/out/.pellanor-keys-Ab12Cd").c_str(), 0700);
             write_file(dir + "/out/.pellanor-keys-Ab12Cd/a.key", "partial");
             symlink("../../victim.txt", (dir + "/out/.pellanor-keys-Ab12Cd/b.key").c_str());
         },
         "db.db", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        colmap_fixture::create_small(dir / "db.db");
        write_file(dir / "victim.txt", "victim\n");
        // The setup needs the database in place to link to it, and the snapshot has to follow the
        // setup so that it includes what the case prepared.
        c.setup(dir.path());
        const std::map<std::string, std::string> before = tree_of(dir.path());
        const run_result r = run_program(PELLANOR_COLMAP_KEYS_BIN, {dir / c.database, dir / "out"}, "");
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string error = c.error;
        // Each @ becomes the fixture's folder; the list.txt case has two. The search restarts from
        // the front, so the folder's path must not contain an @ itself.
        for (std::size_t at; (at = error.find('@')) != std::string::npos;) error.replace(at, 1, dir.path());
        if (c.status != 0) {
            EXPECT_EQ(r.err, "[ERROR] " + error + "\n");
            // The snapshot spans the whole fixture folder, so it also covers victim.txt, the
            // database and any file left beside them.
            EXPECT_EQ(tree_of(dir.path()), before);
        } else {
            EXPECT_EQ(r.err, "");
            std::vector<std::string> names = list_dir(dir / "out");
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"a.key", "b.key", "list.txt", "sub"}));
            EXPECT_EQ(read_file(dir / "victim.txt"), "victim\n");
        }
    }

    // A scratch folder still locked is an export in progress: left to it.
    temp_dir dir;
    colmap_fixture::create_small(dir / "db.db");
    mkdir((dir / "out").c_str(), 0755);
    mkdir((dir / "out/.pellanor-keys-Xy34Zw").c_str(), 0700);
    // flock accepts a read-only descriptor, which is the way to lock a folder. The lock belongs to
    // this open descriptor, so the program, opening the folder anew, meets it as a foreign lock.
    const int held = open((dir / "out/.pellanor-keys-Xy34Zw").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const run_result r = run_program(PELLANOR_COLMAP_KEYS_BIN, {dir / "db.db", dir / "out"}, "");
    // Closing releases the lock, so it has to wait until the program has finished.
    close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[ERROR] " + (dir / "out") + ": another pellanor-colmap-keys is writing into it (.pellanor-keys-Xy34Zw)\n");
    // The locked folder is still there and no key file or list has appeared next to it.
    EXPECT_EQ(list_dir(dir / "out"), std::vector<std::string>{".pellanor-keys-Xy34Zw"});
}

}  // namespace
