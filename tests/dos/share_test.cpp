// The door beside DOS programs under each emulator (the models in emulator_models.h, each
// in its own process): their share modes refuse the door and the door's refuse theirs,
// and doors among themselves exclude each other. What differs between the emulators is
// their share rules, so each model brings its own tables; the steps are the same.
#include "emulator_models.h"
#include "share_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

using model::Access;
using model::Kind;
using model::ModelProcess;
using model::Share;
using share_test::door_try;
using share_test::refused;

// A DOS open beside the door's own handle.
struct DosOpen {
    Access access;
    Share share;
    bool beside_mode2, beside_mode0; // does it get in?
};

// The door's results beside a DOS holder.
struct Held {
    Access access;
    Share share;
    int mode0, mode2;
};

struct Emulator {
    const char *name;
    Kind kind;
    std::vector<Held> holders;
    std::vector<DosOpen> beside_door;
    Share strictest;               // the DOS share mode that gets in only when nothing is held
    std::vector<Kind> other_doors; // the doors of other nodes that meet this emulator
};
void PrintTo(const Emulator &e, std::ostream *os) {
    *os << e.name;
}

// clang-format off
const Emulator emulators[] = {
    {"DosboxX", Kind::dosbox,
     {
         {Access::read_write, Share::deny_write, 0, refused}, // the host appending to a holding file
         {Access::read_only, Share::deny_write, 0, refused},
         {Access::read_write, Share::deny_none, 0, 0}, // takes nothing in DOSBox-X
         {Access::read_only, Share::deny_none, 0, 0},
         {Access::read_write, Share::deny_read, refused, refused},
         {Access::read_write, Share::deny_all, refused, refused},
         {Access::read_only, Share::deny_all, 0, refused}, // a read lock, as DOSBox-X takes it
     },
     {
         {Access::read_write, Share::deny_write, false, true},
         {Access::read_write, Share::deny_none, false, true},
         {Access::write_only, Share::deny_none, false, true},
         {Access::read_write, Share::deny_all, false, true}, // a mode-0 open denies nothing
         {Access::read_only, Share::deny_none, true, true},
         {Access::read_only, Share::deny_write, true, true},
     },
     Share::deny_all,
     {Kind::door, Kind::old_door}}, // and a door from before the emulator byte
    {"Dosemu2", Kind::dosemu,
     {
         {Access::read_write, Share::deny_write, 0, refused},
         {Access::read_write, Share::deny_none, 0, refused}, // a writer: refuses a deny-write open
         {Access::write_only, Share::deny_none, 0, refused},
         {Access::read_only, Share::deny_none, 0, 0},
         {Access::read_only, Share::deny_write, 0, refused},
         {Access::read_only, Share::deny_read, refused, refused},
         {Access::read_write, Share::deny_all, refused, refused},
         {Access::read_write, Share::compat, refused, refused},
         {Access::read_only, Share::compat, 0, refused}, // nobody writes: a reader may join
     },
     {
         {Access::read_write, Share::deny_write, false, true},
         {Access::read_write, Share::deny_none, false, true},
         {Access::write_only, Share::deny_none, false, true},
         {Access::read_only, Share::deny_write, false, true},
         {Access::read_only, Share::deny_none, true, true},
         {Access::read_only, Share::deny_read, false, false},
         {Access::read_write, Share::compat, false, false},
     },
     Share::compat,
     {Kind::door}}, // inherits JUXDOSEMU: it takes the markers too
};
// clang-format on

class EmulatorShareTest : public share_test::ShareTest,
                          public ::testing::WithParamInterface<Emulator> {
  protected:
    void SetUp() override {
        ShareTest::SetUp();
        if (emulator().kind == Kind::dosemu) {
            lock_dir = dir / "dosemu2_0";
            ::setenv("JUXDOSEMU", lock_dir.c_str(), 1);
        } else {
            ::unsetenv("JUXDOSEMU");
        }
        ASSERT_EQ(::mkdir((dir / "bbs").c_str(), 0777), 0);
        dir.write("bbs/HDRH.SYS", "held");
    }
    void TearDown() override {
        ::unsetenv("JUXDOSEMU");
        ShareTest::TearDown();
    }
    const Emulator &emulator() const { return GetParam(); }
    std::string path() const { return dir / "bbs/HDRH.SYS"; }

    // dosemu2's lock directory holds nothing of this process's once the door let go.
    void expect_nothing_left() const {
        if (lock_dir.empty())
            return;
        const std::string mine = "LCK.." + std::to_string(::getpid()) + "_";
        std::error_code ec;
        for (auto &e : std::filesystem::recursive_directory_iterator(lock_dir, ec))
            EXPECT_NE(e.path().filename().string().rfind(mine, 0), 0u) << e.path();
        EXPECT_TRUE(std::filesystem::is_empty(lock_dir, ec)) << ec.message();
    }

    std::string lock_dir;
};

TEST_P(EmulatorShareTest, DoorHonoursWhatDosProgramsHold) {
    ModelProcess dos(emulator().kind, lock_dir);
    for (const Held &c : emulator().holders) {
        SCOPED_TRACE(std::string(model::name(c.access)) + " " + model::name(c.share));
        int h = dos.open(path(), c.access, c.share);
        ASSERT_GE(h, 0);
        EXPECT_EQ(door_try(path(), false), c.mode0);
        EXPECT_EQ(door_try(path(), true), c.mode2);
        dos.close(h);
        EXPECT_EQ(door_try(path(), true), 0); // gone with the DOS close
    }
    expect_nothing_left();
}

TEST_P(EmulatorShareTest, DenyWriteHolderMakesTheDoorWaitThenEnd) {
    ModelProcess dos(emulator().kind, lock_dir);
    int h = dos.open(path(), Access::read_write, Share::deny_write);
    ASSERT_GE(h, 0);
    expect_wait_then_end(path());
    // The same wait ends well when the DOS program closes the file meanwhile.
    expect_wait_then_open(path(), [&] { dos.close(h); });
    expect_nothing_left();
}

TEST_P(EmulatorShareTest, DoorModeTwoRefusesDosWritersAndDenyWriters) {
    ModelProcess dos(emulator().kind, lock_dir);
    auto dos_tries = [&](bool mode2_held, const char *when) {
        for (const DosOpen &c : emulator().beside_door) {
            SCOPED_TRACE(std::string(model::name(c.access)) + " " + model::name(c.share) + when);
            int h = dos.open(path(), c.access, c.share);
            EXPECT_EQ(h >= 0, mode2_held ? c.beside_mode2 : c.beside_mode0);
            if (h >= 0)
                dos.close(h);
        }
    };

    base::FileHandle holder = base::no_handle;
    ASSERT_EQ(base::file_open(path(), 2, holder), 0);
    dos_tries(true, " beside mode 2");
    // A mode-0 read of the same file in the door, opened and closed beside the holder,
    // must not take the holder's deny-write away with it.
    base::FileHandle reader = base::no_handle;
    ASSERT_EQ(base::file_open(path(), 0, reader), 0);
    dos_tries(true, " beside mode 2 and a mode-0 reader");
    EXPECT_EQ(base::file_close(reader), 0);
    dos_tries(true, " beside mode 2 after the reader closed");
    EXPECT_EQ(base::file_close(holder), 0);

    ASSERT_EQ(base::file_open(path(), 0, reader), 0);
    dos_tries(false, " beside mode 0");
    EXPECT_EQ(base::file_close(reader), 0);

    int h = dos.open(path(), Access::read_write, emulator().strictest);
    EXPECT_GE(h, 0) << "something of the door's is left";
    if (h >= 0)
        dos.close(h);
    expect_nothing_left();
}

TEST_P(EmulatorShareTest, ModeZeroReadsBesideADenyNoneWriter) {
    ModelProcess dos(emulator().kind, lock_dir);
    int h = dos.open(path(), Access::read_write, Share::deny_none);
    ASSERT_GE(h, 0);
    dos.append(h, "+more");
    base::FileHandle reader = base::no_handle;
    ASSERT_EQ(base::file_open(path(), 0, reader), 0);
    char buf[32];
    uint32_t n = 0;
    EXPECT_EQ(base::file_read(reader, sizeof buf, buf, n), 0);
    EXPECT_EQ(std::string(buf, n), "held+more");
    // A second DOS writer gets in beside the door's reader as beside any reader, and the
    // writers go on writing.
    int h2 = dos.open(path(), Access::read_write, Share::deny_none);
    EXPECT_GE(h2, 0);
    if (h2 >= 0)
        dos.close(h2);
    dos.append(h, "!");
    EXPECT_EQ(base::file_close(reader), 0);
    dos.close(h);
    EXPECT_EQ(dir.read("bbs/HDRH.SYS"), "held+more!");
    expect_nothing_left();
}

TEST_P(EmulatorShareTest, DoorsExcludeEachOther) {
    // Another node's door, in its own process.
    for (Kind other : emulator().other_doors) {
        SCOPED_TRACE(other == Kind::door ? "door" : "old door");
        ModelProcess node(other);
        int h = node.open(path(), Access::read_write, Share::deny_write);
        ASSERT_GE(h, 0);
        EXPECT_EQ(door_try(path(), true), refused);
        EXPECT_EQ(door_try(path(), false), 0);
        node.close(h);

        base::FileHandle holder = base::no_handle;
        ASSERT_EQ(base::file_open(path(), 2, holder), 0);
        EXPECT_EQ(node.open(path(), Access::read_write, Share::deny_write), -1);
        h = node.open(path(), Access::read_only, Share::deny_none);
        EXPECT_GE(h, 0);
        if (h >= 0)
            node.close(h);
        EXPECT_EQ(base::file_close(holder), 0);

        // Readers on both sides never hold each other up.
        h = node.open(path(), Access::read_only, Share::deny_none);
        ASSERT_GE(h, 0);
        EXPECT_EQ(door_try(path(), false), 0);
        EXPECT_EQ(door_try(path(), true), 0); // a reading node never holds a writer up
        node.close(h);
    }
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Emulators, EmulatorShareTest, ::testing::ValuesIn(emulators),
                         [](const ::testing::TestParamInfo<Emulator> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
