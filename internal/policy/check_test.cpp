// The verification handshake between Check and Answer, with the deadline shortened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "policy/check.h"
#include "policy/test_fixture.h"

namespace policy {
namespace {

using namespace std::chrono_literals;

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = (exe_.dir() / "guard.json").string();
    files_ = ProbePaths(config_, bytes_);
  }
  // Runs Answer every few milliseconds on another thread while `body` runs.
  void withAnswerer(const std::function<native::Result<void>()>& verdict, const std::function<void()>& body) {
    std::atomic<bool> stop{false};
    std::thread answerer([&] {
      while (!stop) {
        Answer(config_, bytes_, verdict);
        std::this_thread::sleep_for(5ms);
      }
    });
    body();
    stop = true;
    answerer.join();
  }
  std::optional<Probe> read(const std::string& path) {
    auto text = platform::readFile(path, 4096);
    if (!text) return std::nullopt;
    Probe p;
    if (!jsonconv::decode(*text, p)) return std::nullopt;
    return p;
  }
  // Writes a request as another process would, and answers it once.
  int answerRequest(const std::string& requestText) {
    EXPECT_TRUE(platform::writePrivateFile(files_.request, requestText));
    int calls = 0;
    Answer(config_, bytes_, [&]() -> native::Result<void> {
      ++calls;
      return {};
    });
    return calls;
  }

  testing::Executables exe_;
  std::string config_;
  std::string bytes_ = R"({"client":"C:\\x.exe"})";
  // A Check that nobody answers waits its whole deadline: short. One that is answered ends as soon as
  // the answer is there: a deadline with room for an answerer thread that a loaded machine runs late.
  ProbeFiles files_;
  CheckTiming quick_{300ms, 10ms};
  CheckTiming patient_{10s, 10ms};
  int temporaryFiles() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(exe_.dir())) {
      n += e.path().filename().string().find(".tmp") != std::string::npos;
    }
    return n;
  }
};

TEST_F(Handshake, FileNamesFollowThePathAndTheDigest) {
  auto files = ProbePaths("dir/../guard.json", "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(files.digest, digest);
  EXPECT_EQ(files.request, "dir/../guard.json.verify-" + digest + ".request");
  EXPECT_EQ(files.response, "dir/../guard.json.verify-" + digest + ".response");
}

TEST_F(Handshake, NoAnswererLeavesTheRequest) {
  auto checked = Check(config_, bytes_, quick_);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "network guard verifier unavailable; enable protection");
  auto text = platform::readFile(files_.request, 4096).value();
  EXPECT_NE(text.back(), '\n');
  auto request = read(files_.request);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->nonce.size(), 48u);
  EXPECT_EQ(request->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(request->digest, files_.digest);
  EXPECT_EQ(text, R"({"nonce":")" + request->nonce + R"(","digest":")" + files_.digest + R"(","ok":false})");
  struct stat st{};
  ASSERT_EQ(::stat(files_.request.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the request is left beside the configuration.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(exe_.dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(Handshake, TheAnswerCarriesTheVerdict) {
  withAnswerer([]() -> native::Result<void> { return {}; }, [&] { EXPECT_TRUE(Check(config_, bytes_, patient_)); });
  withAnswerer([]() { return native::Result<void>(native::fail("broken")); }, [&] {
    auto checked = Check(config_, bytes_, patient_);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), "network guard verification failed");
  });
}

TEST_F(Handshake, AnOldResponseIsNotTakenForANewAnswer) {
  ASSERT_TRUE(atomicJSON(files_.responseFile(), Probe{std::string(48, 'a'), files_.digest, true}));
  EXPECT_FALSE(Check(config_, bytes_, quick_));
}

TEST_F(Handshake, AnAnswererOfAnotherConfigurationNeverAnswers) {
  std::string changed = bytes_ + " ";
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    while (!stop) {
      Answer(config_, changed, []() -> native::Result<void> { return {}; });
      std::this_thread::sleep_for(5ms);
    }
  });
  auto checked = Check(config_, bytes_, quick_);
  stop = true;
  answerer.join();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "network guard verifier unavailable; enable protection");
}

TEST_F(Handshake, RequestLimits) {
  const std::string hex48(48, 'f');
  auto request = [&](const std::string& nonce, std::size_t size = 0) {
    std::string text = R"({"nonce":")" + nonce + R"(","digest":")" + files_.digest + R"(","ok":false})";
    if (text.size() < size) text.append(size - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool answered;
  } cases[] = {
      {"4096 bytes", request(hex48, 4096), true},
      {"4097 bytes", request(hex48, 4097), false},
      {"nonce of 47", request(std::string(47, 'f')), false},
      {"nonce of 49", request(std::string(49, 'f')), false},
      {"48 characters that are not hexadecimal", request(std::string(48, 'z')), true},
      {"other letter case and extra members",
       R"({"NONCE":")" + hex48 + R"(","Digest":")" + files_.digest + R"(","OK":true,"extra":[1]})", true},
      {"another digest", R"({"nonce":")" + hex48 + R"(","digest":"00","ok":false})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(files_.response);
    EXPECT_EQ(answerRequest(c.text), c.answered ? 1 : 0) << c.name;
    auto response = read(files_.response);
    EXPECT_EQ(response.has_value(), c.answered) << c.name;
    if (response) {
      EXPECT_EQ(response->ok, true) << c.name;
      EXPECT_EQ(response->digest, files_.digest) << c.name;
      EXPECT_EQ(platform::readFile(files_.response, 4096).value(),
                R"({"nonce":")" + response->nonce + R"(","digest":")" + files_.digest + R"(","ok":true})");
    }
  }
}

TEST_F(Handshake, ARequestIsAnsweredOnce) {
  const std::string text = R"({"nonce":")" + std::string(48, '1') + R"(","digest":")" + files_.digest + R"("})";
  ASSERT_EQ(answerRequest(text), 1);
  struct stat first{};
  ASSERT_EQ(::stat(files_.response.c_str(), &first), 0);
  EXPECT_EQ(answerRequest(text), 0);
  struct stat second{};
  ASSERT_EQ(::stat(files_.response.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);  // not rewritten
}

// A response with the request's nonce that another configuration's answerer wrote is no answer to it.
TEST_F(Handshake, AResponseWithAnotherDigestIsAnsweredAgain) {
  const std::string nonce(48, '2');
  ASSERT_TRUE(atomicJSON(files_.responseFile(), Probe{nonce, std::string(64, '0'), false}));
  const std::string text = R"({"nonce":")" + nonce + R"(","digest":")" + files_.digest + R"("})";
  EXPECT_EQ(answerRequest(text), 1);
  EXPECT_EQ(platform::readFile(files_.response, 4096).value(),
            R"({"nonce":")" + nonce + R"(","digest":")" + files_.digest + R"(","ok":true})");
}

// What lies at either path may be anything another process put there. Only a regular file (or a
// symbolic link to one) is read, and never beyond the request limit: Answer and Check go on at once.
TEST_F(Handshake, OnlyRegularFilesAreRecords) {
  const std::string request = R"({"nonce":")" + std::string(48, '3') + R"(","digest":")" + files_.digest + R"("})";
  const auto elsewhere = exe_.dir() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
    bool answered;  // at the request path
  } cases[] = {
      {"a symbolic link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       false},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, false},
      {"a symbolic link to a regular file",
       [&](const std::string& p) {
         std::ofstream(elsewhere) << request;
         std::filesystem::create_symlink(elsewhere, p);
       },
       true},
  };
  for (const auto& c : cases) {
    for (const auto& path : {files_.request, files_.response}) std::filesystem::remove_all(path);
    c.place(files_.request);
    int calls = 0;
    Answer(config_, bytes_, [&]() -> native::Result<void> {
      ++calls;
      return {};
    });
    EXPECT_EQ(calls, c.answered ? 1 : 0) << c.name;
    EXPECT_EQ(std::filesystem::exists(files_.response), c.answered) << c.name;

    // At the response path it is no answer, and Check ends at its deadline.
    for (const auto& path : {files_.request, files_.response}) std::filesystem::remove_all(path);
    c.place(files_.response);
    auto checked = Check(config_, bytes_, quick_);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().text(), "network guard verifier unavailable; enable protection") << c.name;
  }
}

// Askers side by side on one configuration, against an answerer whose verdict takes a while: each
// request that another replaced before it was answered is asked again, so every asker is answered.
TEST_F(Handshake, AskersSideBySideAreAllAnswered) {
  auto slowVerdict = []() -> native::Result<void> {
    std::this_thread::sleep_for(15ms);
    return {};
  };
  withAnswerer(slowVerdict, [&] {
    for (int round = 0; round < 3; ++round) {
      std::atomic<int> answered{0};
      std::vector<std::thread> askers;
      for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&] { answered += Check(config_, bytes_, patient_).has_value(); });
      }
      for (auto& t : askers) t.join();
      EXPECT_EQ(answered, 4) << "round " << round;
    }
  });
}

// An answerer that ends deletes both files; a question asked meanwhile is put back, and the next
// answerer answers it.
TEST_F(Handshake, ADeletedRequestIsAskedAgain) {
  std::atomic<bool> stop{false};
  std::thread deleter([&] {
    while (!std::filesystem::exists(files_.request)) std::this_thread::sleep_for(1ms);
    std::filesystem::remove(files_.request);
    std::this_thread::sleep_for(50ms);
    while (!stop) {
      Answer(config_, bytes_, []() -> native::Result<void> { return {}; });
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(Check(config_, bytes_, patient_));
  stop = true;
  deleter.join();
}

// A request that names a client process: an answerer that watches it says so in the response; one that
// does not answers without it, and then leaves the request to a watcher, which answers it again.
TEST_F(Handshake, ARequestNamingAClientIsAnsweredByItsWatcher) {
  const std::string nonce(48, '5');
  const std::string text =
      R"({"nonce":")" + nonce + R"(","digest":")" + files_.digest + R"(","ok":false,"parent":4242})";
  const std::string unwatched = R"({"nonce":")" + nonce + R"(","digest":")" + files_.digest + R"(","ok":true})";
  const std::string watched = R"({"nonce":")" + nonce + R"(","digest":")" + files_.digest + R"(","ok":true,"parent":4242})";
  const Watcher none;
  const Watcher refuses = [](std::uint32_t) { return false; };
  const Watcher takes = [](std::uint32_t pid) { return pid == 4242; };
  struct Case {
    const char* name;
    const std::string* before;  // the response beforehand, or none
    const Watcher* watcher;
    int calls;
    const std::string* after;
  } cases[] = {
      {"unanswered, an answerer that watches nobody", nullptr, &none, 1, &unwatched},
      {"unanswered, an answerer that cannot take it on", nullptr, &refuses, 1, &unwatched},
      {"unanswered, a watcher", nullptr, &takes, 1, &watched},
      {"answered by another, an answerer that cannot take it on", &unwatched, &refuses, 0, &unwatched},
      {"answered by another, a watcher", &unwatched, &takes, 1, &watched},
      {"answered by a watcher, another watcher", &watched, &takes, 0, &watched},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(files_.response);
    if (c.before) {
      ASSERT_TRUE(platform::writePrivateFile(files_.response, *c.before));
    }
    ASSERT_TRUE(platform::writePrivateFile(files_.request, text));
    int calls = 0;
    auto verdict = [&]() -> native::Result<void> {
      ++calls;
      return {};
    };
    Answer(config_, bytes_, verdict, *c.watcher);
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(platform::readFile(files_.response, 4096).value_or(""), *c.after) << c.name;
    Answer(config_, bytes_, verdict, *c.watcher);  // answered as well as this answerer can
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

// An asker on behalf of a client learns whether a watcher of that client answered; told to wait for
// one, it waits while only another answerer answers.
TEST_F(Handshake, AnAskerForAClientLearnsWhetherItIsWatched) {
  auto good = []() -> native::Result<void> { return {}; };
  auto answerers = [&](bool other, bool watcher, const std::function<void()>& body) {
    std::atomic<bool> stop{false};
    std::thread t([&] {
      while (!stop) {
        if (other) Answer(config_, bytes_, good, [](std::uint32_t) { return false; });
        if (watcher) Answer(config_, bytes_, good, [](std::uint32_t pid) { return pid == 77; });
        std::this_thread::sleep_for(5ms);
      }
    });
    body();
    stop = true;
    t.join();
  };
  answerers(true, false, [&] {
    EXPECT_EQ(CheckFor(config_, bytes_, 77, false, patient_).value_or(true), false);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckFor(config_, bytes_, 77, true, quick_).value_or(true), false);
    EXPECT_GE(std::chrono::steady_clock::now() - started, quick_.deadline);
    EXPECT_TRUE(Check(config_, bytes_, patient_));  // a question for no client needs no watcher
  });
  EXPECT_EQ(platform::readFile(files_.request, 4096).value_or("").find(R"(,"parent":77})"), std::string::npos);
  answerers(true, true, [&] {
    EXPECT_EQ(CheckFor(config_, bytes_, 77, true, patient_).value_or(false), true);
    EXPECT_NE(platform::readFile(files_.request, 4096).value_or("").find(R"("ok":false,"parent":77})"),
              std::string::npos);
  });
}

// The request cannot be put in place for a moment (here a directory holds its path; on Windows a reader
// that has it open, where the file system lacks the POSIX rename): the first write is tried again as the
// later ones are, and the check is answered once the path is free. Never written by the deadline, the
// check reports why.
TEST_F(Handshake, TheFirstRequestWriteIsTriedAgain) {
  std::filesystem::create_directories(std::filesystem::path(files_.request) / "occupied");
  withAnswerer([] { return native::Result<void>{}; }, [&] {
    std::thread release([&] {
      std::this_thread::sleep_for(100ms);
      std::filesystem::remove_all(files_.request);
    });
    auto checked = Check(config_, bytes_, patient_);
    release.join();
    EXPECT_TRUE(checked) << checked.error().text();
  });
  std::filesystem::remove(files_.request);
  std::filesystem::create_directories(std::filesystem::path(files_.request) / "occupied");
  auto checked = Check(config_, bytes_, quick_);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text().rfind("rename ", 0), 0u) << checked.error().text();
  EXPECT_EQ(temporaryFiles(), 0);
}

TEST_F(Handshake, TemporaryNamesAreShortAndApartFromTheConfigurationsName) {
  const std::string config = "dir/" + std::string(174, 'g');
  auto files = ProbePaths(config, "abc");
  EXPECT_EQ(files.requestTemporary, "dir/verify-ba7816bf8f01cfea-request-");
  EXPECT_EQ(files.responseTemporary, "dir/verify-ba7816bf8f01cfea-response-");
  EXPECT_EQ(std::filesystem::path(files.response).filename().string().size(), 255u);
  EXPECT_TRUE(CheckProbeNameLength(config));
  auto refused = CheckProbeNameLength(config + "g");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "configuration file name too long for the handshake files beside it: 175 characters, at most 174");
  EXPECT_TRUE(CheckProbeNameLength(std::string(300, 'd') + "/guard.json"));  // long folders do not count
}

// Another process put a directory at the response path, which no rename replaces: the answerer takes it
// away and answers; one that holds something it renames away beside it, with what it holds.
TEST_F(Handshake, TheAnswererTakesAwayWhatSquatsTheResponsePath) {
  struct Case {
    const char* name;
    char nonce;
    bool holdsSomething;
  } cases[] = {{"an empty directory", '5', false}, {"a directory that holds something", '6', true}};
  for (const auto& c : cases) {
    const std::string text = R"({"nonce":")" + std::string(48, c.nonce) + R"(","digest":")" + files_.digest + R"("})";
    std::filesystem::create_directory(files_.response);
    if (c.holdsSomething) std::filesystem::create_directory(std::filesystem::path(files_.response) / "kept");
    EXPECT_EQ(answerRequest(text), 1) << c.name;
    auto response = read(files_.response);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->nonce, std::string(48, c.nonce)) << c.name;
    EXPECT_EQ(temporaryFiles(), 0) << c.name;
    int moved = 0;
    for (const auto& e : std::filesystem::directory_iterator(exe_.dir())) {
      moved += e.path().filename().string().starts_with("squatter-") && std::filesystem::exists(e.path() / "kept");
    }
    EXPECT_EQ(moved, c.holdsSomething ? 1 : 0) << c.name;
    std::filesystem::remove(files_.response);
  }
}

// A response that another user wrote answers nothing, even one that carries the request's nonce (a user
// who may read the request can copy it): Check does not take it, and the answerer does not take it for
// its own answer but answers and puts its own response in its place.
TEST_F(Handshake, AResponseOfAnotherUserIsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  constexpr unsigned nobody = 65534;
  auto forge = [&](const std::string& nonce) {
    const std::string forged = files_.response + ".forged";
    ASSERT_TRUE(platform::writePrivateFile(
        forged, R"({"nonce":")" + nonce + R"(","digest":")" + files_.digest + R"(","ok":true})"));
    ASSERT_EQ(::chown(forged.c_str(), nobody, nobody), 0);
    std::filesystem::rename(forged, files_.response);
  };

  // An asker with nobody to answer but the other user.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      if (auto request = read(files_.request); request && !std::filesystem::exists(files_.response)) forge(request->nonce);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto checked = Check(config_, bytes_, quick_);
  stop = true;
  other.join();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "network guard verifier unavailable; enable protection");
  struct stat st{};
  ASSERT_EQ(::stat(files_.response.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);  // the forged response was there all along

  // The answerer meets the forged response of the request's own nonce.
  const std::string nonce(48, '6');
  forge(nonce);
  EXPECT_EQ(answerRequest(R"({"nonce":")" + nonce + R"(","digest":")" + files_.digest + R"("})"), 1);
  ASSERT_EQ(::stat(files_.response.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(platform::readOwnFile(files_.response, 4096).value_or(""),
            R"({"nonce":")" + nonce + R"(","digest":")" + files_.digest + R"(","ok":true})");
  EXPECT_EQ(temporaryFiles(), 0);
}

// A response that cannot be put in place leaves no temporary file behind, however often it is tried.
TEST_F(Handshake, AFailedWriteLeavesNoTemporaryFile) {
  std::filesystem::create_directories(std::filesystem::path(files_.response) / "occupied");
  for (int poll = 0; poll < 5; ++poll) {
    EXPECT_FALSE(atomicJSON(files_.responseFile(), Probe{std::string(48, '4'), files_.digest, true}));
  }
  EXPECT_FALSE(atomicJSON(ProbeFile{(exe_.dir() / "missing" / "file").string(), (exe_.dir() / "missing" / "file.tmp").string()}, Probe{}));
  EXPECT_EQ(temporaryFiles(), 0);
}

// Writers side by side never hand a reader a part of a record, and every rename succeeds.
TEST_F(Handshake, ConcurrentWritersReplaceWholeRecords) {
  const std::string target = (exe_.dir() / "target").string();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, partial{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      Probe record{std::string(48, static_cast<char>('a' + w)), std::string(64, '0'), w % 2 == 0};
      for (int i = 0; i < 300; ++i) {
        if (!atomicJSON(ProbeFile{target, target + ".tmp"}, record)) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto text = platform::readFile(target, 4096);
      Probe p;
      if (text && !jsonconv::decode(*text, p)) ++partial;
    }
  });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(partial, 0);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(exe_.dir())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file is left behind
}

}  // namespace
}  // namespace policy
