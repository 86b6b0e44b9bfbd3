// Evidence proofs: the signing key, re-made proofs, key changes, the authority's URL rules.
// ctest-labels: threaded (run under ThreadSanitizer by make test-tsan)
#include <gtest/gtest.h>

#include <filesystem>

#include "AppURL.h"
#include "Base/File.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/PropertyList.h"
#include "Platform/Process/Environment.h"
#include "Proof/EvidenceProof.h"
#include "Proof/SignerKey.h"
#include "Proof/TimeStampClient.h"
#include "TestSupport.h"

using namespace quillbox;
using namespace quillbox::platform;
namespace fs = std::filesystem;

namespace {

std::string read(const std::string& path) {
  return FileSystem::Default().readFile(path).value_or("");
}

class ProofFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    container_ = dir_.file("Applications/C1");
    fs::create_directories(container_ + "/quillbox.app");
    fs::create_directories(container_ + "/Documents/Audio");
    fs::create_directories(container_ + "/Library");
    PlistDict info;
    info.set("userName", PlistValue("alice"));
    ASSERT_TRUE(
        PropertyList::write(container_ + "/Library/com.velmor.userinfo.plist", PlistValue(info)));
    containerScope_.set(container_);
    settings_.set("QUILLBOX_HOME", dir_.file("home1"));
    settings_.set("QUILLBOX_TSA_URL", "");
  }
  std::string evidence(const std::string& name, const std::string& bytes) {
    std::string p = container_ + "/Documents/Audio/" + name;
    writeFile(p, bytes);
    return p;
  }
  TempDir dir_;
  std::string container_;
  ScopedContainer containerScope_;
  ScopedSettings settings_;
};

TEST(SignerKeyTest, OwnerOnlyLoadedOnceAndAnUnreadableKeyIsKeptAside) {
  TempDir dir;
  const std::string path = dir.file("keys/signer.key");
  auto key = SignerKey::loadOrCreate(path);
  ASSERT_TRUE(key);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(SignerKey::loadOrCreate(path), key);
  auto sig = key->sign("sidecar");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(SignerKey::verify(key->publicPem(), "sidecar", *sig));
  EXPECT_FALSE(SignerKey::verify(key->publicPem(), "sidecaR", *sig));

  const std::string damaged = dir.file("keys/damaged.key");
  writeFile(damaged, "-----BEGIN PRIVATE KEY-----\nnot base64\n");
  auto fresh = SignerKey::loadOrCreate(damaged);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read(damaged + ".unreadable"), "-----BEGIN PRIVATE KEY-----\nnot base64\n");
  EXPECT_NE(fresh->fingerprint(), key->fingerprint());
}

TEST_F(ProofFixture, AProofOfUnchangedContentStaysAndAChangedFileGetsANewOne) {
  const std::string path = evidence("a.wav", "first");
  auto files = EvidenceProof::make(path, FileKind::Audio);
  ASSERT_TRUE(files);
  const std::string sidecar = read(files->json);
  writeFile(files->tsr, "stamp of the first content");

  ASSERT_TRUE(EvidenceProof::make(path, FileKind::Audio));
  EXPECT_EQ(read(files->json), sidecar);
  EXPECT_EQ(read(files->tsr), "stamp of the first content");

  writeFile(path, "second");
  ASSERT_TRUE(EvidenceProof::make(path, FileKind::Audio));
  EXPECT_NE(read(files->json), sidecar);
  EXPECT_FALSE(fs::exists(files->tsr));  // it was over the first content
  EXPECT_TRUE(EvidenceProof::verify(path, false).ok);
}

TEST_F(ProofFixture, ProofsOfAnEarlierKeyStillVerifyAfterTheKeyChanged) {
  const std::string a = evidence("a.wav", "by the first key");
  ASSERT_TRUE(EvidenceProof::make(a, FileKind::Audio));
  settings_.set("QUILLBOX_HOME", dir_.file("home2"));  // another program's key
  const std::string b = evidence("b.wav", "by the second key");
  auto files = EvidenceProof::make(b, FileKind::Audio);
  ASSERT_TRUE(files);

  EXPECT_EQ(read(files->folder + "/signer.pem"), SignerKey::shared()->publicPem());
  for (const std::string& path : {a, b}) {
    auto v = EvidenceProof::verify(path, false);
    EXPECT_TRUE(v.ok) << path << ": " << v.checks[1].detail;
  }
}

TEST(TimeStampClientTest, PlainHttpGoesToLoopbackOnly) {
  const std::string sha256(32, '\x01');
  struct Case {
    const char* url;
    TimeStampClient::Outcome outcome;
  } cases[] = {
      {"http://tsa.example.com/tsr", TimeStampClient::Outcome::Unusable},
      {"http://127.0.0.1.example.com/tsr", TimeStampClient::Outcome::Unusable},
      {"ftp://127.0.0.1/tsr", TimeStampClient::Outcome::Unusable},
      {"http://127.0.0.1:1/tsr", TimeStampClient::Outcome::Unreachable},
      {"http://[::1]:1/tsr", TimeStampClient::Outcome::Unreachable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeStampClient::stamp(c.url, sha256).outcome, c.outcome) << c.url;
  }
  EXPECT_FALSE(TimeStampClient::verify("not DER", sha256).ok);
}

}  // namespace
