// Certificates and identities out of PEM and PKCS#12.
#include "corvane/identity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "support/temporary_directory.h"
#include "support/test_certificate.h"

namespace vel::test {
namespace {

std::vector<std::string> subjectsOf(const VELCertificateList& list) {
  std::vector<std::string> subjects;
  for (const auto& certificate : list) subjects.push_back(certificate->subjectSummary());
  return subjects;
}

bool isIdentity(const std::shared_ptr<const VELCertificate>& certificate) {
  return std::dynamic_pointer_cast<const VELIdentity>(certificate) != nullptr;
}

const std::string kName =
    "b\xC3\xBC"
    "cher.test";

const TestIdentity& chained() {
  static const TestIdentity identity = makeChainedIdentity({kName});
  return identity;
}

const TestIdentity& single() {
  static const TestIdentity identity = makeSelfSignedIdentity(KeyKind::kRSA, {"localhost"});
  return identity;
}

TEST(Identity, ReadsPEMInWhateverStandsAround) {
  const std::string parameters =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  const std::string note = "Bag Attributes\n    friendlyName: test\n";
  const std::string both = note + chained().privateKey + note + chained().certificates;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {chained().certificates, chained().privateKey},
      {both, both},
      {chained().certificates + "\n\n", parameters + chained().privateKey},
  };
  for (const auto& [certificates, key] : cases) {
    VELError error;
    const VELCertificateList list = VELIdentity::certificateListWithPEM(certificates, key, &error);
    ASSERT_EQ(subjectsOf(list),
              (std::vector<std::string>{"CN = " + kName, "CN = Test Intermediate"}))
        << error.description();
    EXPECT_TRUE(isIdentity(list[0]));
    EXPECT_FALSE(isIdentity(list[1]));
    EXPECT_EQ(error, VELError());
  }
}

TEST(Identity, RefusesPEMThatMakesNone) {
  std::string broken = chained().certificates;
  broken.insert(broken.size() - 100, "*");
  const std::string cut = chained().certificates.substr(0, chained().certificates.size() - 40);
  const std::string encrypted = encryptPrivateKey(chained(), "secret");
  const auto legacy = [](const std::string& kind) {
    return "-----BEGIN " + kind +
           "-----\nProc-Type: 4,ENCRYPTED\n"
           "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nAAAA\n-----END " +
           kind + "-----\n";
  };
  const std::string brokenKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string& certificates = chained().certificates;
  const std::string& key = chained().privateKey;
  const struct {
    std::string certificates;
    std::string key;
    std::string description;
  } cases[] = {
      {"", key, "There is no certificate in the text."},
      {key, key, "There is no certificate in the text."},
      {broken, key, "A certificate is malformed: "},
      {cut, key, "A certificate is malformed: "},
      {legacy("CERTIFICATE"), key, "A certificate is malformed: "},
      {certificates, "", "There is no private key in the text."},
      {certificates, certificates, "There is no private key in the text."},
      {certificates, brokenKey, "The private key is malformed: "},
      {certificates, encrypted, "The private key is encrypted."},
      {certificates, legacy("RSA PRIVATE KEY"), "The private key is encrypted."},
      {certificates, single().privateKey,
       "The private key does not belong to the first certificate."},
  };
  for (const auto& row : cases) {
    VELError error;
    EXPECT_TRUE(VELIdentity::certificateListWithPEM(row.certificates, row.key, &error).empty());
    EXPECT_EQ(error.domain(), VELCocoaErrorDomain);
    EXPECT_EQ(error.localizedDescription().substr(0, row.description.size()), row.description)
        << error.localizedDescription();
    EXPECT_TRUE(VELIdentity::certificateListWithPEM(row.certificates, row.key).empty());
  }
}

TEST(Identity, SaysWhichFileCannotBeRead) {
  const TemporaryDirectory folder;
  const std::string certificates = folder.path("certificates.pem");
  const std::string key = folder.path("key.pem");
  const std::string empty = folder.path("empty.pem");
  const std::string absent = folder.path("absent.pem");
  std::ofstream(certificates) << single().certificates;
  std::ofstream(key) << single().privateKey;
  std::ofstream(empty).flush();

  EXPECT_EQ(VELIdentity::certificateListWithPEMFiles(certificates, key).size(), 1U);
  VELError error;
  EXPECT_TRUE(VELIdentity::certificateListWithPEMFiles(certificates, absent, &error).empty());
  EXPECT_EQ(error.domain(), VELPOSIXErrorDomain);
  EXPECT_EQ(error.code(), ENOENT);
  EXPECT_NE(error.localizedDescription().find(absent), std::string::npos);
  EXPECT_TRUE(VELIdentity::certificateListWithPEMFiles(folder.path(), key, &error).empty());
  EXPECT_EQ(error.code(), EISDIR);
  EXPECT_TRUE(VELIdentity::certificateListWithPEMFiles(empty, key, &error).empty());
  EXPECT_EQ(error.localizedDescription(), "The file \"" + empty + "\" is empty.");
}

TEST(Identity, PutsThePKCS12ChainInOrder) {
  for (const std::string password : {"secret", ""}) {
    VELError error;
    const VELCertificateList list =
        VELIdentity::certificateListWithPKCS12(makePKCS12(chained(), password), password, &error);
    ASSERT_EQ(subjectsOf(list), (std::vector<std::string>{"CN = " + kName, "CN = Test Intermediate",
                                                          "CN = Test Root"}))
        << error.description();
    EXPECT_TRUE(isIdentity(list[0]));
  }
}

TEST(Identity, RefusesPKCS12) {
  const std::string archive = makePKCS12(chained(), "secret");
  const struct {
    std::string archive;
    std::string description;
  } cases[] = {
      {"", "This is not a PKCS#12 archive."},
      {chained().certificates, "This is not a PKCS#12 archive."},
      {archive.substr(0, archive.size() / 2), "This is not a PKCS#12 archive."},
      {archive, "The password of the PKCS#12 archive is wrong."},
  };
  for (const auto& row : cases) {
    VELError error;
    EXPECT_TRUE(VELIdentity::certificateListWithPKCS12(row.archive, "wrong", &error).empty());
    EXPECT_EQ(error.localizedDescription(), row.description);
  }
}

}  // namespace
}  // namespace vel::test
