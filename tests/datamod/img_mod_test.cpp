// Shared-memory data modules: create, link, drop, across threads and processes.

#include "datamod/img_mod.h"
#include "datamod_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using dm_test::ModuleName;

namespace {

// Checks the life of shared memory objects: _os_datmod creates one, _os_link maps one that exists,
// and munlink drops a link. Links to one object in a process share a single record and address,
// and the mapping goes with the last link unless hold_mapping keeps it. The name under /dev/shm
// lives apart from the mappings and stays until it is removed explicitly. Tests therefore use
// datamod_mod_size, which gives -1 for an unknown address, to see whether a mapping is left, and
// exists() to see whether the name is. The helper here links by name and turns a failure into a
// null address.
void *link_name(const char *name, mh_com **head) {
    void *mod = nullptr;
    return _os_link(&name, head, &mod, nullptr, nullptr) == 0 ? mod : nullptr;
}

TEST(DatamodShm, CreateMapsZeroedObjectOfExactSizeOpenToAll) {
    ModuleName n;
    void *mod = nullptr;
    mh_com *head = nullptr;
    ASSERT_EQ(_os_datmod(n.c_str(), 5000, nullptr, nullptr, 0644, &mod, &head), 0);
    ASSERT_NE(mod, nullptr);
    ASSERT_NE(head, nullptr);
    // 5000 is not a multiple of the usual 4096-byte page, so a size rounded up to whole pages
    // would be noticed.
    EXPECT_EQ(datamod_mod_size(mod), 5000);
    EXPECT_EQ(datamod_size(head), 5000);
    const auto *bytes = static_cast<const unsigned char *>(mod);
    EXPECT_TRUE(std::all_of(bytes, bytes + 5000, [](unsigned char b) { return b == 0; }));

    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm/" + n.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    // The creation asked for 0644, yet the object carries 0777: neither that argument nor the
    // umask may narrow the access.
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "every user's processes must be able to map it";
    EXPECT_EQ(munlink(head), 0);
    // After the last drop the address serves only as a key for the lookup; reading through it
    // would touch unmapped memory.
    EXPECT_EQ(datamod_mod_size(mod), -1);
    EXPECT_TRUE(n.exists()) << "dropping the last link never removes the name";
}

TEST(DatamodShm, OneMappingPerObjectWithLinkCount) {
    ModuleName n;
    void *made = nullptr;
    mh_com *created = nullptr;
    ASSERT_EQ(_os_datmod(n.c_str(), 64, nullptr, nullptr, 0644, &made, &created), 0);

    // Both spellings of the name reach the same record and address.
    mh_com *h1 = nullptr, *h2 = nullptr;
    void *a = link_name(n.c_str(), &h1);
    std::string slashed = n.object();
    void *b = link_name(slashed.c_str(), &h2);
    EXPECT_EQ(a, made);
    EXPECT_EQ(b, made);
    // Equal handles mean that the links are counted in one record, so it does not matter which of
    // the three variables is used for a drop.
    EXPECT_EQ(h1, created);
    EXPECT_EQ(h2, created);

    // Three links: the mapping stays until the third is dropped.
    EXPECT_EQ(munlink(h1), 0);
    EXPECT_EQ(munlink(h2), 0);
    EXPECT_EQ(datamod_mod_size(made), 64);
    // _os_unlink takes one link off the same count as munlink, here the third and last.
    EXPECT_EQ(_os_unlink(created), 0);
    EXPECT_EQ(datamod_mod_size(made), -1);

    // A handle dropped already is named by its module, never by an address.
    testing::internal::CaptureStderr();
    // The count was used up by three drops, so a fourth has to fail and leave a message instead of
    // passing as a success.
    EXPECT_EQ(munlink(created), -1);
    const std::string said = dm_test::stop_capture_stderr();
    EXPECT_NE(said.find(" Cannot find the link of module '" + n.name + "' in list"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("0x"), std::string::npos) << said;
}

// A held mapping outlives the command's own link, so that the next link of
// the same module finds it; it is let go when its object goes (removed, or
// replaced by another of the same name) and when newer ones push it out.
TEST(DatamodShm, HeldMappingIsReusedUntilItsObjectGoes) {
    ModuleName kept;
    void *made = nullptr;
    mh_com *head = nullptr;
    ASSERT_EQ(_os_datmod(kept.c_str(), 64, nullptr, nullptr, 0644, &made, &head), 0);
    static_cast<char *>(made)[0] = 'a';
    // The result tells whether the mapping was held already: false for this first hold, true when
    // the same mapping is held again below.
    EXPECT_FALSE(ko::datamod::hold_mapping(head));
    EXPECT_EQ(munlink(head), 0);
    // Without the hold this drop would have unmapped the object and the query would give -1.
    EXPECT_EQ(datamod_mod_size(made), 64) << "held past the last link of its user";
    mh_com *again = nullptr;
    // The same address shows that the held mapping was taken up again and no second one was made.
    EXPECT_EQ(link_name(kept.c_str(), &again), made);
    EXPECT_TRUE(ko::datamod::hold_mapping(again));
    EXPECT_EQ(munlink(again), 0);

    // Replaced by another object of the same name: the next link maps the
    // new one and lets go of the old mapping.
    ASSERT_EQ(::shm_unlink(kept.object().c_str()), 0);
    void *fresh = nullptr;
    mh_com *fresh_head = nullptr;
    // Creation works only because shm_unlink has freed the name; otherwise it would fail as for
    // any existing name.
    ASSERT_EQ(_os_datmod(kept.c_str(), 64, nullptr, nullptr, 0644, &fresh, &fresh_head), 0);
    // The old object has 'a' in its first byte, so a zero proves that the new object is mapped.
    EXPECT_EQ(static_cast<char *>(fresh)[0], 0);
    // All links to the old object were dropped before, so only the hold was keeping its mapping.
    EXPECT_EQ(datamod_mod_size(made), -1) << "the removed object's mapping is let go";
    EXPECT_FALSE(ko::datamod::hold_mapping(fresh_head));
    EXPECT_EQ(munlink(fresh_head), 0);

    // A few are held: newer holds push the oldest out.
    std::vector<ModuleName> names(4);
    // The mapping of fresh is already held, so these four make five holds in a row. Since fresh
    // must be gone afterwards, at most four can stay held.
    for (ModuleName &m : names) {
        void *p = nullptr;
        mh_com *h = nullptr;
        ASSERT_EQ(_os_datmod(m.c_str(), 64, nullptr, nullptr, 0644, &p, &h), 0);
        EXPECT_FALSE(ko::datamod::hold_mapping(h));
        EXPECT_EQ(munlink(h), 0);
    }
    EXPECT_EQ(datamod_mod_size(fresh), -1) << "the oldest held mapping is let go";
    // Holds belong to the process and not to a test, so the remaining ones are released here to
    // keep them from reaching into later tests.
    ko::datamod::release_held_mappings();
}

TEST(DatamodShm, ProbingMissingNameIsSilent) {
    ModuleName n;
    testing::internal::CaptureStderr();
    mh_com *h = nullptr;
    EXPECT_EQ(link_name(n.c_str(), &h), nullptr);
    EXPECT_EQ(dm_test::stop_capture_stderr(), "");
    // A probe that created the object would make a later creation of this name fail.
    EXPECT_FALSE(n.exists());
}

TEST(DatamodShm, CreatingExistingNameFailsWithEexist) {
    ModuleName n;
    void *mod = nullptr;
    mh_com *head = nullptr;
    ASSERT_EQ(_os_datmod(n.c_str(), 16, nullptr, nullptr, 0644, &mod, &head), 0);
    // The marked byte would be lost if the second creation truncated or cleared the object.
    static_cast<char *>(mod)[0] = 'k';
    testing::internal::CaptureStderr();
    void *again = nullptr;
    // The handle pointer may be null when the caller does not want the handle.
    EXPECT_EQ(_os_datmod(n.c_str(), 16, nullptr, nullptr, 0644, &again, nullptr), -1);
    // On Linux 17 is EEXIST.
    EXPECT_EQ(dm_test::stop_capture_stderr(),
              "Cannot create share memory file '" + n.object() + "', errno= 17\n");
    EXPECT_TRUE(n.exists()) << "a failed creation of an existing name must not remove it";
    EXPECT_EQ(static_cast<char *>(mod)[0], 'k');
    munlink(head);
}

// A creation that fails after the object was opened leaves the name free.
TEST(DatamodShm, FailedCreationRemovesHalfMadeObject) {
    ModuleName n;
    void *mod = nullptr;
    testing::internal::CaptureStderr();
    // A length of zero gets past the opening of the object and is refused by mmap with EINVAL,
    // which is 22. That places the failure after the name has come into being.
    EXPECT_EQ(_os_datmod(n.c_str(), 0, nullptr, nullptr, 0644, &mod, nullptr), -1);
    EXPECT_EQ(dm_test::stop_capture_stderr(),
              "Cannot mmap share memory file '" + n.object() + "', errno= 22\n");
    EXPECT_FALSE(n.exists());

    mh_com *head = nullptr;
    // Creating the same name again would end in errno 17 if the failed attempt had left anything
    // behind.
    ASSERT_EQ(_os_datmod(n.c_str(), 32, nullptr, nullptr, 0644, &mod, &head), 0);
    munlink(head);
}

TEST(DatamodShm, AbsurdSizesAreRefusedBeforeAnythingIsMade) {
    // The sizes are a negative one, the first one above the limit, and the largest 64-bit value,
    // to which nothing can be added without overflow.
    for (std::int64_t size : {std::int64_t{-1}, kDatamodMaxSize + 1, INT64_MAX}) {
        ModuleName n;
        void *mod = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(_os_datmod(n.c_str(), size, nullptr, nullptr, 0644, &mod, nullptr), -1);
        EXPECT_NE(dm_test::stop_capture_stderr().find("out of range"), std::string::npos);
        EXPECT_FALSE(n.exists()) << size;
    }
}

TEST(DatamodShm, NamesThatAreNotPlainObjectNamesFail) {
    // One name has a slash inside, one is empty, and one has nothing after its leading slash.
    for (const char *bad : {"a/b", "", "/"}) {
        void *mod = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(_os_datmod(bad, 16, nullptr, nullptr, 0644, &mod, nullptr), -1) << bad;
        dm_test::stop_capture_stderr();
    }
}

TEST(DatamodShm, SizeQueriesOfUnknownMappings) {
    int local = 0;
    // The address of a local variable was never mapped by the library, so the lookup finds no
    // record; -1 cannot be mistaken for a size.
    EXPECT_EQ(datamod_mod_size(&local), -1);
    EXPECT_EQ(datamod_size(nullptr), -1);
}

TEST(DatamodShm, MunlinkLinuxRemovesNamesByMode) {
    struct Case {
        int mode;
        bool made_here; // created by this process, or only linked
        bool name_stays;
    };
    // ImgModUnlinkNone keeps the name, ImgModUnlinkCreated removes it only if this process made
    // the object, and ImgModUnlinkAll removes it in both cases.
    const Case cases[] = {
        {ImgModUnlinkNone, true, true},     {ImgModUnlinkCreated, true, false},
        {ImgModUnlinkCreated, false, true}, {ImgModUnlinkAll, false, false},
        {ImgModUnlinkAll, true, false},
    };
    for (const Case &c : cases) {
        ModuleName n;
        mh_com *head = nullptr;
        void *mod = nullptr;
        if (c.made_here) {
            ASSERT_EQ(_os_datmod(n.c_str(), 128, nullptr, nullptr, 0644, &mod, &head), 0);
        } else {
            // The object is made without _os_datmod, so the library knows it only as linked, not
            // as created here.
            dm_test::make_raw_object(n, 128);
            mod = link_name(n.c_str(), &head);
            ASSERT_NE(mod, nullptr);
        }
        // A second link keeps the mapping; the name goes with the first release.
        mh_com *second = nullptr;
        ASSERT_NE(link_name(n.c_str(), &second), nullptr);
        // Removing a shared memory name leaves existing mappings intact, so the second link can go
        // on using the bytes.
        EXPECT_EQ(munlink_linux(head, c.mode), 0);
        EXPECT_EQ(n.exists(), c.name_stays) << "mode " << c.mode << " made " << c.made_here;
        EXPECT_EQ(datamod_mod_size(mod), 128) << "other links keep the mapping";
        EXPECT_EQ(munlink_linux(second, c.mode), 0) << "a name already gone is no error";
        EXPECT_EQ(datamod_mod_size(mod), -1);
    }
}

TEST(DatamodShm, ThreadsLinkAndDropConcurrently) {
    ModuleName n;
    void *mod = nullptr;
    mh_com *keep = nullptr;
    // This link is kept during the whole run, so the count of the main object never reaches zero
    // and every thread must see the address mod.
    ASSERT_EQ(_os_datmod(n.c_str(), 4096, nullptr, nullptr, 0644, &mod, &keep), 0);
    std::vector<ModuleName> others(4);
    // No lasting link is kept on these objects, so the threads' drops can really unmap them. With
    // t % 4, two threads share each one, for example 1 and 5.
    for (const ModuleName &o : others) dm_test::make_raw_object(o, 256);
    std::atomic<int> failures{0};
    {
        // The threads join when this vector goes out of scope, so the counter is read only after
        // all 2400 rounds are done.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            // The thread number is captured by value because the loop changes t while earlier
            // threads are still running.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    mh_com *h = nullptr;
                    void *p = link_name(n.c_str(), &h);
                    if (p != mod || datamod_mod_size(p) != 4096) ++failures;
                    if (munlink(h) != 0) ++failures;
                    // Map and unmap other objects at the same time.
                    mh_com *hq = nullptr;
                    // The drop is evaluated only if the link succeeded, so hq is set by then.
                    if (link_name(others[static_cast<std::size_t>(t % 4)].c_str(), &hq) ==
                            nullptr ||
                        munlink(hq) != 0) {
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(datamod_mod_size(mod), 4096);
    EXPECT_EQ(munlink(keep), 0);
    // Each link in the threads had its own drop, so keep was the last one and the mapping goes
    // with it.
    EXPECT_EQ(datamod_mod_size(mod), -1);
}

// A module made by one process and linked by another shares its bytes, and
// it outlives both processes' links.
TEST(DatamodShm, ModuleIsSharedWithAnotherProcessAndOutlivesItsLinks) {
    ModuleName n;
    void *mod = nullptr;
    mh_com *head = nullptr;
    ASSERT_EQ(_os_datmod(n.c_str(), 1024, nullptr, nullptr, 0644, &mod, &head), 0);
    // Seven bytes include the terminating NUL, which the string comparisons below depend on.
    std::memcpy(mod, "parent", 7);

    // The child gets a copy of ordinary memory, while the shared mapping stays the same bytes in
    // both processes.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char *name = n.c_str();
        void *m = nullptr;
        mh_com *h = nullptr;
        // Exit codes tell the failures apart: 1 means the link or the parent's text was wrong, 2
        // that the drop failed. The child leaves through _exit, so no destructor runs there and
        // the name is not removed under the parent.
        int rc = 1;
        if (_os_link(&name, &h, &m, nullptr, nullptr) == 0 && std::memcmp(m, "parent", 7) == 0) {
            // Offset 512 keeps the child's text clear of the parent's at offset 0.
            std::memcpy(static_cast<char *>(m) + 512, "child", 6);
            rc = munlink(h) == 0 ? 0 : 2;
        }
        ::_exit(rc);
    }
    int status = 0;
    // Waiting first makes sure that the child's write is complete before it is compared.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_STREQ(static_cast<char *>(mod) + 512, "child");

    ASSERT_EQ(munlink(head), 0);
    EXPECT_TRUE(n.exists());
    // This process has no link left, so both texts must come from the object itself, found again
    // by its name.
    void *again = link_name(n.c_str(), &head);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(static_cast<char *>(again), "parent");
    EXPECT_STREQ(static_cast<char *>(again) + 512, "child");
    munlink(head);
}

} // namespace
