// SECM_CertificatesExporter on Linux: export of the system's
// trusted certificates from OpenSSL's default file and directory, the
// export file written atomically, and the concatenation of two files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <ace/INET_Addr.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_CertStoreExporter.h"
#include "Conn/Conn_SSL.h"
#include "CryptLib/TlsTestSupport.h"

using namespace tls_test;

namespace {

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ExporterTest : public ::testing::Test {
protected:
  ExporterTest() : pki(certs.path()) {}
  void SetUp() override {
    log.reset(new LogCapture(certs.file("log.txt")));
    // The "system store" of the test: a bundle file and a hashed directory.
    ASSERT_EQ(0, mkdir(store.file("certs").c_str(), 0700));
    env.set("SSL_CERT_FILE", store.file("bundle.pem").c_str());
    env.set("SSL_CERT_DIR", store.file("certs").c_str());
    env.set("KESTREL_ROOT", root.path().c_str());
  }
  void TearDown() override { log.reset(); }
  std::string pem(const Identity& id) { return pem_of(id.cert.get()); }

  TempDir certs, store, root;
  Pki pki;
  EnvGuard env;
  std::unique_ptr<LogCapture> log;
};

}  // namespace

TEST_F(ExporterTest, ExportsEveryCertificateOfABundle) {
  write_file(store.file("bundle.pem"), pem(pki.ca) + "\n# comment\n" + pem(pki.otherCa));
  std::list<std::string> out;
  EXPECT_TRUE(SECM_CertificatesExporter::ExportSystemCertificates(SECM_CertificatesExporter::DEFAULT_FILE, out));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(pem(pki.ca), out.front());
  EXPECT_EQ(pem(pki.otherCa), out.back());
  EXPECT_TRUE(log->contains("Finished exporting " + store.file("bundle.pem") + " store. Exported 2 certificates."));
  EXPECT_EQ(std::string::npos, log->text().find("BEGIN CERTIFICATE"));
}

TEST_F(ExporterTest, ExportsOnlyTheHashedNamesOfADirectory) {
  write_file(store.file("certs/0a1b2c3d.0"), pem(pki.ca));
  write_file(store.file("certs/0a1b2c3d.1"), pem(pki.otherCa));
  write_file(store.file("certs/ca-certificates.crt"), pem(pki.server));   // a bundle, not looked up
  write_file(store.file("certs/0a1b2c3d.r0"), pem(pki.client));           // the name of a CRL
  std::list<std::string> out;
  EXPECT_TRUE(SECM_CertificatesExporter::ExportSystemCertificates(SECM_CertificatesExporter::DEFAULT_DIRECTORY, out));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(pem(pki.ca), out.front());
}

TEST_F(ExporterTest, StoresThatCannotBeOpenedOrAreEmpty) {
  std::list<std::string> out;
  EXPECT_FALSE(SECM_CertificatesExporter::ExportSystemCertificates(SECM_CertificatesExporter::DEFAULT_FILE, out));
  EXPECT_TRUE(log->contains("Openning " + store.file("bundle.pem") + " store failed."));
  EXPECT_FALSE(SECM_CertificatesExporter::ExportSystemCertificates(SECM_CertificatesExporter::DEFAULT_DIRECTORY, out));
  EXPECT_TRUE(log->contains("Failed to export 0 certificates."));
  write_file(store.file("bundle.pem"), "no certificates here\n");
  EXPECT_FALSE(SECM_CertificatesExporter::ExportSystemCertificates(SECM_CertificatesExporter::DEFAULT_FILE, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(ExporterTest, EmptyFirstStoreAndFilledSecondStore) {
  write_file(store.file("bundle.pem"), "");
  write_file(store.file("certs/11111111.0"), pem(pki.ca));
  std::string path = root.file("all_trusted_ca.pem");
  EXPECT_TRUE(SECM_CertificatesExporter::CreateCertifcatesFile(path.c_str()));
  EXPECT_EQ(pem(pki.ca), read_file(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777u);
  EXPECT_EQ(std::vector<std::string>{"all_trusted_ca.pem"}, list_dir(root.path()));   // no temporary left
}

TEST_F(ExporterTest, CertificateInBothStoresIsWrittenOnce) {
  write_file(store.file("bundle.pem"), pem(pki.ca) + pem(pki.otherCa));
  write_file(store.file("certs/11111111.0"), pem(pki.ca));
  EXPECT_TRUE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  EXPECT_EQ(SECM_CertificatesExporter::ExportFilePath(), root.file("all_trusted_ca.pem"));
  EXPECT_EQ(pem(pki.ca) + pem(pki.otherCa), read_file(root.file("all_trusted_ca.pem")));
}

TEST_F(ExporterTest, BothStoresEmptyWritesNothingAndRemovesAnOldExport) {
  write_file(root.file("all_trusted_ca.pem"), pem(pki.otherCa));   // left by an earlier run
  EXPECT_FALSE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  EXPECT_FALSE(exists(root.file("all_trusted_ca.pem")));
  EXPECT_TRUE(log->contains("L4 197"));
  EXPECT_TRUE(log->contains("Failed to write all certifications to file. Certifcate validation operations might not work."));
  EXPECT_TRUE(log->contains("Something went wrong during creation of certificates file."));
}

TEST_F(ExporterTest, OldExportIsReplaced) {
  write_file(root.file("all_trusted_ca.pem"), "an old, partial export");
  write_file(store.file("bundle.pem"), pem(pki.otherCa));
  EXPECT_TRUE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  EXPECT_EQ(pem(pki.otherCa), read_file(root.file("all_trusted_ca.pem")));
  EXPECT_TRUE(log->contains("already exsits."));
}

TEST_F(ExporterTest, ExportThatCannotBeReplacedIsLeftUntouched) {
  // A directory of that name: it can be neither removed nor renamed over.
  ASSERT_EQ(0, mkdir(root.file("all_trusted_ca.pem").c_str(), 0700));
  write_file(root.file("all_trusted_ca.pem/keep"), "x");
  write_file(store.file("bundle.pem"), pem(pki.ca));
  EXPECT_FALSE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  EXPECT_EQ("x", read_file(root.file("all_trusted_ca.pem/keep")));
  EXPECT_TRUE(log->contains("Failed to remove the file " + root.file("all_trusted_ca.pem")));
  EXPECT_EQ(std::vector<std::string>{"all_trusted_ca.pem"}, list_dir(root.path()));
}

TEST_F(ExporterTest, RefusesADirectoryOthersCanWriteAndAnUnsetRoot) {
  write_file(store.file("bundle.pem"), pem(pki.ca));
  ASSERT_EQ(0, chmod(root.path().c_str(), 0777));
  EXPECT_FALSE(SECM_CertificatesExporter::IsPrivateDirectory(root.path()));
  EXPECT_FALSE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  EXPECT_TRUE(list_dir(root.path()).empty());
  ASSERT_EQ(0, chmod(root.path().c_str(), 0700));
  EXPECT_TRUE(SECM_CertificatesExporter::IsPrivateDirectory(root.path()));
  env.set("KESTREL_ROOT", nullptr);
  EXPECT_EQ("", SECM_CertificatesExporter::KestrelRoot());
  EXPECT_FALSE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  env.set("KESTREL_ROOT", (root.path() + "\\").c_str());
  EXPECT_EQ(root.path(), SECM_CertificatesExporter::KestrelRoot());
}

TEST_F(ExporterTest, ConcatenationPutsTheFirstFileFirstOnItsOwnLines) {
  std::string first = pem(pki.ca);
  first.pop_back();   // no line break at the end
  write_file(certs.file("pacs.pem"), first);
  write_file(certs.file("system.pem"), pem(pki.otherCa));
  std::ostringstream out;
  SECM_CertificatesExporter::ConcatenateCertifications(certs.file("pacs.pem").c_str(), certs.file("system.pem").c_str(),
                                                       out);
  EXPECT_EQ(pem(pki.ca) + pem(pki.otherCa), out.str());
  // Missing input: nothing written.
  std::ostringstream none;
  SECM_CertificatesExporter::ConcatenateCertifications(certs.file("missing.pem").c_str(),
                                                       certs.file("system.pem").c_str(), none);
  EXPECT_EQ("", none.str());
  EXPECT_TRUE(log->contains("Failed to open one of the certifications files."));
}

TEST_F(ExporterTest, WritesAtomicallyOnlyIntoPrivateDirectories) {
  std::string path = root.file("file.txt");
  EXPECT_TRUE(SECM_CertificatesExporter::WriteFileAtomically(path, "one"));
  EXPECT_TRUE(SECM_CertificatesExporter::WriteFileAtomically(path, "two"));
  EXPECT_EQ("two", read_file(path));
  std::string temp = SECM_CertificatesExporter::CreateTemporaryFile(root.file("t."), ".pem");
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(0u, temp.find(root.file("t.")));
  EXPECT_EQ(temp.size() - 4, temp.rfind(".pem"));
  EXPECT_NE(temp, SECM_CertificatesExporter::CreateTemporaryFile(root.file("t."), ".pem"));
  ASSERT_EQ(0, chmod(root.path().c_str(), 0770));
  EXPECT_FALSE(SECM_CertificatesExporter::WriteFileAtomically(path, "three"));
  EXPECT_EQ("two", read_file(path));
}

TEST(ExporterSystemStore, ExportsTheRealSystemStore) {
  EnvGuard env;
  env.set("SSL_CERT_FILE", nullptr);
  env.set("SSL_CERT_DIR", nullptr);
  std::list<std::string> fromFile, fromDir;
  bool file = SECM_CertificatesExporter::ExportSystemCertificates(SECM_CertificatesExporter::DEFAULT_FILE, fromFile);
  bool dir = SECM_CertificatesExporter::ExportSystemCertificates(SECM_CertificatesExporter::DEFAULT_DIRECTORY, fromDir);
  if (!file && !dir) GTEST_SKIP() << "no system certificates installed (ca-certificates)";
  // Debian lays the same certificates out as a bundle and as hashed links.
  EXPECT_GT(fromFile.size() + fromDir.size(), 10u);
  for (const auto& p : fromFile) EXPECT_EQ(0u, p.find("-----BEGIN CERTIFICATE-----\n"));
}

// Store contents a careless or hostile setup leaves: a damaged certificate
// between good ones, a block cut short at the end, a pipe under a hashed
// name. The damaged ones are counted as failed, every good one is still
// exported, and nothing waits for a writer that never comes.
TEST_F(ExporterTest, DamagedEntriesOfAStoreAreSkippedAndTheRestExported) {
  std::string bad = pem(pki.ca);
  bad.replace(bad.find('\n') + 10, 8, "!!!!@@@@");   // not Base64
  write_file(store.file("bundle.pem"), pem(pki.ca) + bad + pem(pki.otherCa) + "-----BEGIN CERTIFICATE-----\nMIIB");
  std::list<std::string> out;
  EXPECT_TRUE(SECM_CertificatesExporter::ExportSystemCertificates(SECM_CertificatesExporter::DEFAULT_FILE, out));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(pem(pki.ca), out.front());
  EXPECT_EQ(pem(pki.otherCa), out.back());
  EXPECT_TRUE(log->contains("Decoding certificate #2 failed."));
  EXPECT_TRUE(log->contains("Exported 2 certificates."));
  EXPECT_TRUE(log->contains("Failed to export 2 certificates."));

  ASSERT_EQ(0, mkfifo(store.file("certs/0a1b2c3d.0").c_str(), 0600));
  write_file(store.file("certs/0a1b2c3d.1"), pem(pki.otherCa));
  std::list<std::string> fromDir;
  EXPECT_TRUE(SECM_CertificatesExporter::ExportSystemCertificates(SECM_CertificatesExporter::DEFAULT_DIRECTORY, fromDir));
  ASSERT_EQ(1u, fromDir.size());
  EXPECT_EQ(pem(pki.otherCa), fromDir.front());

  // The export file holds exactly the good certificates, once each.
  EXPECT_TRUE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  EXPECT_EQ(pem(pki.ca) + pem(pki.otherCa), read_file(SECM_CertificatesExporter::ExportFilePath()));
}

// A write that fails part-way (the file size limit stands in for a full
// disk): false, the old file as it was, no temporary file left behind.
TEST_F(ExporterTest, AWriteThatFailsPartWayLeavesTheOldFile) {
  std::string path = root.file("all_trusted_ca.pem");
  ASSERT_TRUE(SECM_CertificatesExporter::WriteFileAtomically(path, "old"));
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  bool ok = SECM_CertificatesExporter::WriteFileAtomically(path, std::string(100000, 'x'));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(ok);
  EXPECT_EQ("old", read_file(path));
  EXPECT_EQ(std::vector<std::string>{"all_trusted_ca.pem"}, list_dir(root.path()));
  EXPECT_TRUE(SECM_CertificatesExporter::WriteFileAtomically(path, "new"));
  EXPECT_EQ("new", read_file(path));
}

// A symbolic link planted at the export's name is replaced, never written
// through: the file it names stays as it was, with or without certificates.
TEST_F(ExporterTest, ALinkAtTheExportNameIsReplacedNotFollowed) {
  write_file(certs.file("victim"), "keep");
  ASSERT_EQ(0, symlink(certs.file("victim").c_str(), root.file("all_trusted_ca.pem").c_str()));
  write_file(store.file("bundle.pem"), pem(pki.ca));
  EXPECT_TRUE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  struct stat st;
  ASSERT_EQ(0, lstat(root.file("all_trusted_ca.pem").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(pem(pki.ca), read_file(root.file("all_trusted_ca.pem")));
  EXPECT_EQ("keep", read_file(certs.file("victim")));
  // Nothing to export: the planted link goes, its target stays.
  ASSERT_EQ(0, unlink(root.file("all_trusted_ca.pem").c_str()));
  ASSERT_EQ(0, symlink(certs.file("victim").c_str(), root.file("all_trusted_ca.pem").c_str()));
  write_file(store.file("bundle.pem"), "");
  EXPECT_FALSE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  EXPECT_NE(0, lstat(root.file("all_trusted_ca.pem").c_str(), &st));
  EXPECT_EQ("keep", read_file(certs.file("victim")));
}

// A store certificate with trust settings of its own, here rejected for
// server authentication, keeps them through the export: the server it
// signed is refused, while a plain store certificate still lets its server
// in.
TEST_F(ExporterTest, TrustSettingsOfTheStoreSurviveTheExport) {
  X509* rejected = X509_dup(pki.ca.cert.get());
  ASSERT_NE(nullptr, rejected);
  X509_add1_reject_object(rejected, OBJ_nid2obj(NID_server_auth));
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_AUX(b, rejected);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string trustedForm(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(rejected);
  write_file(store.file("bundle.pem"), trustedForm + pem(pki.otherCa));
  ASSERT_TRUE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  const std::string exported = read_file(SECM_CertificatesExporter::ExportFilePath());
  EXPECT_EQ(1u, count_of(exported, "-----BEGIN TRUSTED CERTIFICATE-----"));
  EXPECT_EQ(1u, count_of(exported, "-----BEGIN CERTIFICATE-----"));

  Conn_SSL_Context ctx(Conn_SSL_Context::CLIENT);
  ASSERT_EQ(0, ctx.add_trusted_ca(SECM_CertificatesExporter::ExportFilePath().c_str()));
  struct Row {
    const char* base;
    int result;
  };
  for (const Row& row : {Row{"server", -1}, Row{"unknown", 0}}) {
    SCOPED_TRACE(row.base);
    SServer s(certs.path(), pki.path(std::string(row.base) + ".pem"), pki.path(std::string(row.base) + ".key"));
    ASSERT_GT(s.port(), 0) << s.output();
    Conn_SSL_Stream stream(&ctx);
    Conn_SSL_Connector connector;
    ACE_Time_Value timeout(10);
    EXPECT_EQ(row.result, connector.connect(stream, ACE_INET_Addr(s.port(), "127.0.0.1"), &timeout));
    stream.close();
  }
  EXPECT_TRUE(log->contains("the server certificate was refused: certificate rejected")) << log->text();
}

// A careless store that holds a private key beside its certificates: the
// key is never written into the export, which anyone may read.
TEST_F(ExporterTest, NothingButCertificatesReachesTheExport) {
  write_file(store.file("bundle.pem"), pem_of_key(pki.client.key.get()) + pem(pki.ca));
  write_file(store.file("certs/0a1b2c3d.0"), pem(pki.otherCa) + pem_of_key(pki.server.key.get()));
  ASSERT_TRUE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  const std::string exported = read_file(SECM_CertificatesExporter::ExportFilePath());
  EXPECT_EQ(pem(pki.ca) + pem(pki.otherCa), exported);
  EXPECT_EQ(std::string::npos, exported.find("PRIVATE KEY"));
  EXPECT_EQ(std::string::npos, log->text().find("PRIVATE KEY"));
  struct stat st;
  ASSERT_EQ(0, stat(SECM_CertificatesExporter::ExportFilePath().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777u);
}

// Several exports into the same file at once: each succeeds, the file is
// always whole (never a mix or a part), and no temporary file is left.
TEST_F(ExporterTest, ExportsAtOnceIntoTheSameFile) {
  write_file(store.file("bundle.pem"), pem(pki.ca) + pem(pki.otherCa));
  const std::string path = SECM_CertificatesExporter::ExportFilePath();
  const std::string whole = pem(pki.ca) + pem(pki.otherCa);
  std::atomic<int> failed{0}, torn{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 10; ++n) {
        if (!SECM_CertificatesExporter::CreateCertifcatesFile(path.c_str())) ++failed;
        std::string now = read_file(path);
        if (!now.empty() && now != whole) ++torn;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, torn.load());
  EXPECT_EQ(whole, read_file(path));
  EXPECT_EQ(std::vector<std::string>{"all_trusted_ca.pem"}, list_dir(root.path()));
}

// KESTREL_ROOT given as a link: what counts is the directory it leads to.
TEST_F(ExporterTest, ALinkAsTheRootIsJudgedByItsTarget) {
  write_file(store.file("bundle.pem"), pem(pki.ca));
  TempDir open;
  ASSERT_EQ(0, chmod(open.path().c_str(), 0777));
  ASSERT_EQ(0, symlink(open.path().c_str(), certs.file("root_link").c_str()));
  env.set("KESTREL_ROOT", certs.file("root_link").c_str());
  EXPECT_FALSE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  EXPECT_TRUE(list_dir(open.path()).empty());
  ASSERT_EQ(0, chmod(open.path().c_str(), 0700));
  EXPECT_TRUE(SECM_CertificatesExporter::CreateCertifcatesFileWrapper());
  EXPECT_EQ(pem(pki.ca), read_file(open.file("all_trusted_ca.pem")));
}
