// CertificateUtil over the real store: the pairing round trip (key and CSR,
// certificate signed by the development CA, storage, retrieval as PEM),
// replacement, activation of a pending certificate, the expiry rule, bad
// input, and that no key material reaches the log.

#include "certs/CertificateUtil.h"
#include "certs/OpenSslUtil.h"
#include "unit/certs/CertFixture.h"

#include <mfw/corestring.h>
#include <openssl/pkcs12.h>

namespace ndpx::certs::test {
namespace {

using devca::Validity;

PkeyPtr parseKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The base64 body of a PEM text without its armour lines.
std::string pemBody(const std::string& pem) {
    const std::size_t start = pem.find('\n') + 1;
    const std::size_t end = pem.find("-----END");
    return pem.substr(start, end - start);
}

class CertificateUtilTest : public CertTest {
protected:
    // What pairing does: key and CSR, the CA signs, the certificate is stored.
    struct Paired {
        std::vector<std::uint8_t> blob;
        std::string keyPem;
        std::string csrPem;
        std::string certPem;
    };
    Paired pair(const std::string& cn, const std::string& container, bool pending,
                Validity v = {}) {
        Paired p;
        EXPECT_TRUE(util_.GenerateKeyAndCSR(cn, container, p.blob, p.keyPem, p.csrPem));
        auto issued = pki().issuing.signCsr(p.csrPem, std::nullopt, v);
        EXPECT_TRUE(issued);
        p.certPem = issued ? issued->certPem : "";
        EXPECT_TRUE(util_.StoreCertificates(pending, p.certPem, pki().issuing.certPem(), p.blob,
                                            container));
        return p;
    }

    std::vector<CertContext> named(const std::string& friendlyName) {
        std::vector<CertContext> out;
        for (auto& c : store_->EnumerateCertificates(store_->OpenCertificateStore("My"))) {
            if (c.friendlyName == friendlyName) {
                out.push_back(std::move(c));
            }
        }
        return out;
    }

    CertificateUtil util_{store_};
};

TEST_F(CertificateUtilTest, PairedCertificateComesBackAsPemWithItsKeyAndChainAndNoKeyIsLogged) {
    const Paired p = pair("agent-1", "{11111111-1111-1111-1111-111111111111}", false);
    EXPECT_EQ(p.keyPem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(p.csrPem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);

    ClientCredentials creds;
    ASSERT_TRUE(util_.RetrieveCertificates(false, "AGENT-1", creds));
    EXPECT_EQ(creds.clientCertPem, p.certPem);
    const PkeyPtr generated = parseKey(p.keyPem);
    const PkeyPtr retrieved = parseKey(creds.privateKeyPem);
    ASSERT_TRUE(generated && retrieved);
    EXPECT_EQ(EVP_PKEY_eq(generated.get(), retrieved.get()), 1);
    EXPECT_EQ(creds.publicKeyPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(creds.caChainPem,
              (std::vector<std::string>{pki().issuing.certPem(), pki().root.certPem()}));
    EXPECT_EQ(creds.caChainText(), pki().issuing.certPem() + pki().root.certPem());
    EXPECT_EQ(creds.rootCaPem, pki().root.certPem());
    std::string roots;
    ASSERT_TRUE(util_.RetrieveSystemCACertificates(roots));
    EXPECT_EQ(roots, pki().root.certPem());

    // A piece of each encoding of the key: PKCS#1 PEM, PKCS#8 PEM, and the
    // base64 of the MS blob and of the PKCS#1 DER.
    std::vector<std::uint8_t> blob2, pkcs1;
    ASSERT_TRUE(store_->GenerateKeyUsingWin32API("{other}", blob2, pkcs1));
    const std::string pkcs1Body = pemBody(p.keyPem);
    const std::string pkcs8Body = pemBody(creds.privateKeyPem);
    const std::vector<std::string> secrets = {
        pkcs1Body.substr(pkcs1Body.size() / 2, 40),
        pkcs8Body.substr(pkcs8Body.size() / 2, 40),
        CORE::base64Encode(p.blob.data(), p.blob.size()).substr(100, 40),
        CORE::base64Encode(blob2.data(), blob2.size()).substr(100, 40),
        CORE::base64Encode(pkcs1.data(), pkcs1.size()).substr(100, 40),
    };

    // Another common name, or the pending name, finds nothing.
    EXPECT_FALSE(util_.RetrieveCertificates(false, "agent-2", creds));
    EXPECT_TRUE(creds.privateKeyPem.empty());
    EXPECT_FALSE(util_.RetrieveCertificates(true, "", creds));

    const auto records = reg_.log().records();
    ASSERT_FALSE(records.empty());
    for (const auto& record : records) {
        for (const auto& secret : secrets) {
            EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
        }
        EXPECT_EQ(record.text.find("PRIVATE KEY"), std::string::npos) << record.text;
    }
}

// Storing again, or activating a pending certificate, leaves exactly one
// current certificate and drops the old key.
TEST_F(CertificateUtilTest, ReplacementLeavesOneCurrentCertificateAndDropsTheOldKey) {
    const Paired first = pair("agent-1", "{A}", false);
    const Paired second = pair("agent-1", "{B}", false);
    const auto current = named(kClientCertFriendlyName);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(x509ToPem(x509Of(current[0])), second.certPem);
    EXPECT_EQ(current[0].keyContainer, "{B}");
    EXPECT_FALSE(store_->KeyExists("{A}"));
    EXPECT_TRUE(store_->KeyExists("{B}"));
    // The CA certificate is kept once, without a name.
    EXPECT_EQ(named("").size(), 1u);

    // Bad input stores nothing and keeps what was there.
    EXPECT_FALSE(
        util_.StoreCertificates(false, "junk", pki().issuing.certPem(), second.blob, "{C}"));
    EXPECT_FALSE(util_.StoreCertificates(false, first.certPem, "junk", first.blob, "{A}"));
    // A key blob of another key is refused too.
    EXPECT_FALSE(
        util_.StoreCertificates(false, first.certPem, pki().issuing.certPem(), second.blob, "{A}"));
    ASSERT_EQ(named(kClientCertFriendlyName).size(), 1u);
    EXPECT_EQ(x509ToPem(x509Of(named(kClientCertFriendlyName)[0])), second.certPem);

    const Paired pending = pair("agent-1", "{PENDING}", true);
    ASSERT_EQ(named(kPendingClientCertFriendlyName).size(), 1u);

    ASSERT_TRUE(util_.ActivatePendingCertificate());
    const auto now = named(kClientCertFriendlyName);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(x509ToPem(x509Of(now[0])), pending.certPem);
    EXPECT_EQ(now[0].keyContainer, "{PENDING}");
    EXPECT_TRUE(named(kPendingClientCertFriendlyName).empty());
    EXPECT_FALSE(store_->KeyExists("{B}"));
    EXPECT_TRUE(store_->KeyExists("{PENDING}"));
    ClientCredentials creds;
    ASSERT_TRUE(util_.RetrieveCertificates(false, "agent-1", creds));
    EXPECT_EQ(EVP_PKEY_eq(parseKey(creds.privateKeyPem).get(), parseKey(pending.keyPem).get()), 1);

    // Nothing pending: nothing changes.
    EXPECT_FALSE(util_.ActivatePendingCertificate());
    EXPECT_EQ(named(kClientCertFriendlyName).size(), 1u);

    EXPECT_TRUE(util_.RemoveClientCertificate(false));
    EXPECT_TRUE(named(kClientCertFriendlyName).empty());
    EXPECT_FALSE(store_->KeyExists("{PENDING}"));
}

TEST_F(CertificateUtilTest, ChainOfTheStoredCertificateAndItsExpiry) {
    const Paired p = pair("agent-exp", "{E}", false,
                          Validity{std::chrono::hours(-1), std::chrono::hours(24 * 20)});
    CertChainPtr chain;
    ASSERT_TRUE(util_.RetrieveClientCertificateContext(false, &chain));
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->simpleChains.at(0).elements.size(), 3u);
    EXPECT_EQ(util_.GetCertificateCN(chain->endCertificate()), "agent-exp");

    const auto now = std::chrono::system_clock::now();
    EXPECT_FALSE(util_.WillCertChainExpire(chain.get(), now));
    EXPECT_FALSE(util_.WillCertChainExpire(chain.get(), now + std::chrono::hours(24 * 19)));
    EXPECT_TRUE(util_.WillCertChainExpire(chain.get(), now + std::chrono::hours(24 * 21)));
    // Before the certificate's start it is not valid either.
    EXPECT_TRUE(util_.WillCertChainExpire(chain.get(), now - std::chrono::hours(2)));

    // Only the first simple chain decides.
    auto old =
        pki().issuing.issueClient("old", Validity{std::chrono::hours(-48), std::chrono::hours(24)});
    SimpleChain expired;
    expired.elements.push_back(ChainElement{CertContext(shareCertificate(old.cert.get())), 0, 0});
    chain->simpleChains.push_back(expired);
    EXPECT_FALSE(util_.WillCertChainExpire(chain.get(), now));
    std::swap(chain->simpleChains.front(), chain->simpleChains.back());
    EXPECT_TRUE(util_.WillCertChainExpire(chain.get(), now));

    CertChainPtr none;
    EXPECT_FALSE(util_.RetrieveClientCertificateContext(true, &none));
    EXPECT_FALSE(util_.RetrieveClientCertificateContext(false, nullptr));
    EXPECT_EQ(util_.GetCertificateCN(nullptr), "");
    EXPECT_FALSE(util_.WillCertChainExpire(nullptr, now));
    CertChain empty;
    EXPECT_FALSE(util_.WillCertChainExpire(&empty, now));
}

TEST_F(CertificateUtilTest, DecodeKeyRefusesWhatIsNotAnOpenPkcs12) {
    std::string cert, key, pub;
    EXPECT_FALSE(util_.DecodeKey({1, 2, 3}, cert, key, pub));

    // A PKCS#12 with a password of its own cannot be opened.
    auto issued = pki().issuing.issueClient("locked");
    const Pkcs12Ptr p12(
        PKCS12_create("pass", "x", issued.key.get(), issued.cert.get(), nullptr, 0, 0, 0, 0, 0));
    unsigned char* data = nullptr;
    const int n = i2d_PKCS12(p12.get(), &data);
    ASSERT_GT(n, 0);
    const std::vector<std::uint8_t> bytes(data, data + n);
    OPENSSL_free(data);
    EXPECT_FALSE(util_.DecodeKey(bytes, cert, key, pub));
    EXPECT_TRUE(key.empty());

    std::vector<std::uint8_t> blob;
    std::string keyPem, csrPem;
    EXPECT_FALSE(util_.GenerateKeyAndCSR("cn", "", blob, keyPem, csrPem));
    EXPECT_FALSE(util_.GenerateKeyAndCSR("", "{K}", blob, keyPem, csrPem));
    EXPECT_TRUE(blob.empty());
    EXPECT_TRUE(keyPem.empty());
}

}  // namespace
}  // namespace ndpx::certs::test
