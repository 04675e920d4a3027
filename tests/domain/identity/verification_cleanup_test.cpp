// Removal of expired identity material: which records and users are cleaned, which files are
// deleted, and which links never resolve to a file. Runs in a temporary working directory with
// its own media folder.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bootstrap/app.h"
#include "domain/identity/verification_fixture.h"
#include "jobs/task_executor.h"

namespace orv::identity {
namespace {

namespace fs = std::filesystem;

// Each test gets the base fixture's database plus a scratch directory holding a media folder, a
// folder beside it and a symlink between the two, and makes that directory the process's working
// directory. Expired writes records that are due, Touch writes the files they name. The cleanup
// then runs directly or through the task executor, and the tests read back its counts, the rows
// and the disk. The working directory belongs to the whole process, so these tests cannot share it
// with threads that use relative paths.
class CleanupTest : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    previous = fs::current_path();
    // The process id keeps test processes running at once apart; remove_all clears what an earlier
    // process with the same id left.
    work = fs::temp_directory_path() / ("orv-cleanup-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "media" / "sub");
    fs::create_directories(work / "outside");
    // A link such as /media/linked/c.jpg stays under /media as text, yet its target lies outside.
    fs::create_directory_symlink(work / "outside", work / "media" / "linked");
    fs::current_path(work);
    // Canonical because the temp directory may itself be reached through a symlink, and expected
    // paths are compared as strings.
    root = fs::canonical(work / "media").string();
  }
  void TearDown() override {
    // Restored before the delete, so the process never sits in a removed directory.
    fs::current_path(previous);
    fs::remove_all(work);
    VerificationTest::TearDown();
  }

  // The temporary stream closes at the end of the statement, so the content is written before the
  // caller goes on. The parent folder must exist.
  static void Touch(const fs::path& p) { std::ofstream(p) << "image"; }

  // Returns the id of a record whose material ran out an hour ago. The identity values are plain
  // markers, enough to see whether a column was kept. The extra fields are appended unchecked, so
  // they should name other columns.
  std::int64_t Expired(std::int64_t user, const std::string& status, testsupport::Fields extra = {}) {
    testsupport::Fields f = {{"user_id", user},
                             {"status", status},
                             {"real_name", "enc-name"},
                             {"id_card_no", "enc-id"},
                             {"id_card_no_hash", "hash"},
                             {"material_expires_at", db::Time(std::chrono::system_clock::now() - std::chrono::hours(1))}};
    f.insert(f.end(), extra.begin(), extra.end());
    return testsupport::InsertRow(pool(), "user_verification_records", f);
  }

  fs::path previous, work;
  std::string root;
};

// No file is created here: a link resolves even when its file is missing, as long as its folder
// exists.
TEST_F(CleanupTest, MaterialLinks) {
  struct Case {
    std::string link;
    std::optional<std::string> file;  // relative to the media root
  };
  // Dot segments are resolved before the check: /media/sub/./../a.jpg becomes a.jpg, while
  // /media/sub/../../x climbs out of the root. The explicit length 15 keeps the NUL byte; without
  // it the string would end there and be the valid /media/a.jpg.
  const Case cases[] = {
      {"/media/a.jpg", "a.jpg"},
      {"\\media\\sub\\b.jpg", "sub/b.jpg"},
      {"  /media/sub/./../a.jpg ", "a.jpg"},
      {"/media/../x", std::nullopt},
      {"/media/sub/../../x", std::nullopt},
      {"/media/", std::nullopt},
      {"/media/.", std::nullopt},
      {"/uploads/a.jpg", std::nullopt},
      {"media/a.jpg", std::nullopt},
      {"/media//etc/passwd", std::nullopt},
      {std::string("/media/a.jpg\0/x", 15), std::nullopt},
      {"/media/linked/c.jpg", std::nullopt},
      {"/media/missing-folder/c.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = verificationMaterialPath(c.link);
    if (c.file) {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.link;
      EXPECT_EQ(*got, root + "/" + *c.file) << c.link;
    } else {
      EXPECT_FALSE(got) << c.link << " -> " << got.value_or("");
    }
  }
}

TEST_F(CleanupTest, CleansExpiredRecordsAndTheirFiles) {
  Touch(work / "media" / "a.jpg");
  Touch(work / "media" / "sub" / "b.jpg");
  Touch(work / "outside" / "c.jpg");
  // This is where /media/../x would land if it were followed.
  Touch(work / "x");
  std::int64_t user = NewUser({{"id_card_front_image", "/media/a.jpg"},
                               {"id_card_back_image", "/media/sub/b.jpg"},
                               {"id_card_face_image", "/media/keep.jpg"}});
  // One deletable file; the blank link and the missing gone.jpg add nothing to the count.
  std::int64_t processing = Expired(user, "processing", {{"id_card_front_image", "/media/a.jpg"},
                                                         {"id_card_back_image", "  "},
                                                         {"id_card_face_image", "/media/gone.jpg"}});
  // Again one deletable file, named with backslashes. The other two links leave the media folder.
  std::int64_t rejected = Expired(user, "rejected", {{"id_card_front_image", "\\media\\sub\\b.jpg"},
                                                     {"id_card_back_image", "/media/../x"},
                                                     {"id_card_face_image", "/media/linked/c.jpg"}});
  std::int64_t fresh = testsupport::InsertRow(
      pool(), "user_verification_records",
      {{"user_id", user}, {"status", "rejected"}, {"real_name", "enc"},
       {"material_expires_at", db::Time(std::chrono::system_clock::now() + std::chrono::hours(1))}});
  std::int64_t undated = testsupport::InsertRow(pool(), "user_verification_records",
                                                {{"user_id", user}, {"status", "verified"}, {"real_name", "enc"}});

  // Two files: a.jpg from the first record and b.jpg from the second.
  EXPECT_EQ(service->CleanupExpiredVerificationMaterials(0), (Json{{"cleaned_records", 2}, {"deleted_files", 2}}));
  EXPECT_FALSE(fs::exists(work / "media" / "a.jpg"));
  EXPECT_FALSE(fs::exists(work / "media" / "sub" / "b.jpg"));
  EXPECT_TRUE(fs::exists(work / "outside" / "c.jpg"));
  EXPECT_TRUE(fs::exists(work / "x"));
  // Blank, missing and refused links are not logged as failures.
  EXPECT_EQ(logs.str().find("verification material cleanup failed"), std::string::npos) << logs.str();

  auto record = [](std::int64_t id) {
    return *pool().QueryRow("SELECT * FROM user_verification_records WHERE id = ?", {id});
  };
  db::Row p = record(processing), r = record(rejected);
  EXPECT_TRUE(p.Get<bool>("material_cleaned"));
  // A processing record loses its images but keeps its identity text; the rejected one below loses
  // both.
  EXPECT_EQ(p.GetOpt<std::string>("real_name"), "enc-name");
  EXPECT_EQ(p.GetOpt<std::string>("id_card_no"), "enc-id");
  EXPECT_EQ(p.GetOpt<std::string>("id_card_no_hash"), "hash");
  EXPECT_TRUE(r.Get<bool>("material_cleaned"));
  for (const char* column : {"real_name", "id_card_no", "id_card_no_hash", "id_card_front_image", "id_card_back_image",
                             "id_card_face_image"}) {
    EXPECT_TRUE(r.IsNull(column)) << column;
  }
  EXPECT_TRUE(p.IsNull("id_card_front_image"));
  EXPECT_FALSE(record(fresh).Get<bool>("material_cleaned"));
  EXPECT_FALSE(record(undated).Get<bool>("material_cleaned"));
  db::Row u = UserRow(user);
  EXPECT_TRUE(u.IsNull("id_card_front_image"));
  EXPECT_TRUE(u.IsNull("id_card_back_image"));
  // Cleared although no record names keep.jpg.
  EXPECT_TRUE(u.IsNull("id_card_face_image"));

  // Cleaned records are not picked up again, so a repeated run changes nothing.
  EXPECT_EQ(service->CleanupExpiredVerificationMaterials(0), (Json{{"cleaned_records", 0}, {"deleted_files", 0}}));
}

TEST_F(CleanupTest, BatchesOfTheLimitLowestIdsFirstThroughTheTask) {
  std::int64_t user = NewUser();
  // More than one batch: 250 records make a run of 200 and a run of 50.
  for (int i = 0; i < 250; ++i) Expired(user, "verified");
  auto app = std::make_shared<bootstrap::App>();
  app->DB = pool();
  auto executor = jobs::NewTaskExecutor(app, logger, service);
  EXPECT_EQ(executor->Execute("verification_material_cleanup"),
            (Json{{"cleaned_records", 200}, {"deleted_files", 0}}));
  // Counting by id works only while this test's records start at id 1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_records WHERE material_cleaned = 1 AND id <= 200"), 200);
  EXPECT_EQ(executor->Execute("verification_material_cleanup"), (Json{{"cleaned_records", 50}, {"deleted_files", 0}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_records WHERE material_cleaned = 0"), 0);

  try {
    jobs::NewTaskExecutor(app, logger, nullptr)->Execute("verification_material_cleanup");
    ADD_FAILURE() << "ran without identity service";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "identity service is not configured");
  }
}

}  // namespace
}  // namespace orv::identity
