// The LCM spec over a real store and real files: which file is trusted, that
// it is gone before its content is judged, every rejected field with its log
// line, the identity formed from it, and the secret kept out of the log.

#include "config/MqttManagerUtil.h"
#include "config/mqttConfig.h"
#include "support/TestRegistry.h"

#include <platform/Paths.h>

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace ndpx {
namespace {

namespace fs = std::filesystem;
using test::kNodeManagerKey;
using test::TestRegistry;
using Source = mqttConfig::LcmSpecSource;

constexpr const char* kOtp = "otp-9f8e7d6c5b";

Json::Value goodSpec() {
    Json::Value spec;
    EXPECT_TRUE(MqttManagerUtil::parseJson(
        R"({"name":"desk-01","shortTemplateId":"ST","vmId":"VM9","skipDomainJoin":true,
            "edgeGateway":{"id":"E1","fqdn":"edge.example","managementIp":"10.0.0.5","port":"8443"},
            "nexHub":{"url":"https://hub.example/otp"},"proxyInfo":{"server":"proxy:3128"}})",
        spec));
    spec["nexHub"]["oneTimePassword"] = kOtp;
    return spec;
}

std::string text(const Json::Value& spec) {
    return MqttManagerUtil::writeCompact(spec);
}

void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class LcmSpecTest : public ::testing::Test {
protected:
    // Lines of mqttConfig, given without the class prefix.
    bool logged(const std::string& line) { return reg_.log().contains("mqttConfig::" + line); }
    // A config that sees the composer agent reads the ProgramData spec (FF).
    std::unique_ptr<mqttConfig> composerConfig() {
        reg_.store().createKey(kComposerKey);
        return std::make_unique<mqttConfig>(reg_.shared());
    }
    void TearDown() override {
        for (const auto& line : reg_.log().lines()) {
            EXPECT_EQ(line.find(kOtp), std::string::npos) << line;
        }
    }
    TestRegistry reg_;
    mqttConfig cfg_{reg_.shared()};
};

TEST_F(LcmSpecTest, GoodSpecWritesPendingIdentityAndSettingsAndDeletesTheFile) {
    auto cfg = composerConfig();
    EXPECT_EQ(cfg->lcmSpecSource(), Source::FF);
    reg_.setString(kNodeManagerKey, "HTTP Proxy Bypass", "keep-me");
    writeFile(mqttConfig::lcmSpecFilePath(), text(goodSpec()), 0444);
    ASSERT_TRUE(cfg->ReadLCMSpecFromFile());
    EXPECT_FALSE(fs::exists(mqttConfig::lcmSpecFilePath()));  // read-only, still removed
    EXPECT_EQ(cfg->getAgentIdentityPend() + cfg->getShortAgentIdentity(), "E1ST_VM9ST_VM9");
    EXPECT_EQ(cfg->getEdgeIdPend() + cfg->getShortTemplateIdPend() + cfg->getVmIdPend(), "E1STVM9");
    EXPECT_EQ(cfg->getOtp() + " " + cfg->getOtpUrl(),
              kOtp + std::string(" https://hub.example/otp"));
    EXPECT_EQ(cfg->getName() + cfg->getHttpProxyServer() + cfg->getHttpProxyBypass(),
              L"desk-01proxy:3128keep-me");  // an absent proxy member leaves its value
    EXPECT_EQ(cfg->getMonitoringEndpoint(), "edge.example:8443");  // fqdn preferred
    EXPECT_TRUE(cfg->getSkipDomainJoin());
    EXPECT_TRUE(cfg->getAgentIdentity().empty());  // the active identity is not touched
    EXPECT_TRUE(cfg->isPendingLCMSpecComplete());
    EXPECT_TRUE(reg_.log().contains("JsonUtil::logRedacted(): Property oneTimePassword = *****"));

    // An empty name is accepted; a false flag keeps the earlier "true"; the
    // monitoring host falls back to the management address, without a port.
    Json::Value spec = goodSpec();
    spec["name"] = "";
    spec["skipDomainJoin"] = false;
    spec["edgeGateway"].removeMember("fqdn");
    spec["edgeGateway"].removeMember("port");
    EXPECT_TRUE(cfg->InitLCMSpecFromJSON(text(spec)));
    EXPECT_TRUE(logged("InitLCMSpecFromJSON(): Agent name is empty."));
    EXPECT_TRUE(cfg->getSkipDomainJoin());
    EXPECT_EQ(cfg->getMonitoringEndpoint(), "10.0.0.5");
    spec["edgeGateway"].removeMember("managementIp");  // no host: endpoint left as it was
    EXPECT_TRUE(cfg->InitLCMSpecFromJSON(text(spec)));
    EXPECT_TRUE(logged("GetMonitoringBootstrap(): LmMon bootstrap information not found"));
    EXPECT_EQ(cfg->getMonitoringEndpoint(), "10.0.0.5");
}

TEST_F(LcmSpecTest, EachMissingFieldFailsWithItsLineAndWritesNothing) {
    const std::pair<void (*)(Json::Value&), const char*> cases[] = {
        {[](Json::Value& s) { s.removeMember("shortTemplateId"); },
         "Agent shortTemplateId is empty."},
        {[](Json::Value& s) { s["vmId"] = ""; }, "Agent VM ID is empty."},
        {[](Json::Value& s) { s.removeMember("edgeGateway"); },
         "Unable to find edge bootstrap information"},
        {[](Json::Value& s) { s["edgeGateway"].removeMember("id"); },
         "Unable to find edge id bootstrap information"},
        {[](Json::Value& s) { s.removeMember("nexHub"); },
         "Could not find nexHub property in JSON"},
        {[](Json::Value& s) { s["nexHub"] = "https://hub"; },
         "Could not find vmId property in JSON"},
        {[](Json::Value& s) { s["nexHub"].removeMember("url"); }, "url is empty."},
        {[](Json::Value& s) { s["nexHub"]["oneTimePassword"] = ""; }, "OTP is empty."},
    };
    for (const auto& [edit, line] : cases) {
        SCOPED_TRACE(line);
        reg_.log().clear();
        Json::Value spec = goodSpec();
        edit(spec);
        EXPECT_FALSE(cfg_.InitLCMSpecFromJSON(text(spec)));
        EXPECT_EQ(reg_.log().count(std::string("mqttConfig::InitLCMSpecFromJSON(): ") + line), 1u);
        EXPECT_TRUE(cfg_.getAgentIdentityPend().empty());
        EXPECT_TRUE(cfg_.getOtp().empty());
    }
    EXPECT_TRUE(reg_.log().contains(
        "JsonUtil::GetStringProperty(): Property oneTimePassword empty in JSON"));
    EXPECT_FALSE(cfg_.InitLCMSpecFromJSON("{not json"));
    EXPECT_FALSE(cfg_.InitLCMSpecFromJSON("[1,2]"));
    EXPECT_EQ(reg_.log().count("mqttConfig::InitLCMSpecFromJSON(): Failed to parse LCM Spec file"),
              2u);
}

TEST_F(LcmSpecTest, RegistryIdentityIsCompleteOnlyWithAnEdgeIdDerivedOrStored) {
    EXPECT_FALSE(cfg_.ReadLCMSpecFromRegistry());
    EXPECT_TRUE(
        logged("EnsureLCMSpecInRegistry(): Missing some LCM configuration. vmId=, "
               "agentId=. Bootstrap required."));
    EXPECT_TRUE(logged("ReadLCMSpecFromRegistry(): LCM spec not in registry."));
    cfg_.setVmId("VM9");
    cfg_.setAgentIdentity("abcSTxST_VM9");
    cfg_.setShortTemplateId("ST");

    cfg_.setTemplateId("STabc");  // the short id at position 0: nothing to derive
    EXPECT_FALSE(cfg_.EnsureLCMSpecInRegistry());
    EXPECT_TRUE(
        logged("EnsureLCMSpecInRegistry(): Missing some LCM configuration. TemplateId not "
               "found. Bootstrap required."));
    cfg_.setTemplateId("nothing-here");
    EXPECT_FALSE(cfg_.HandleTopicMigration());
    EXPECT_TRUE(
        logged("HandleTopicMigration(): EdgeId could not be derived. TemplateId: "
               "nothing-here. ShortTemplateId: ST."));
    EXPECT_TRUE(cfg_.getEdgeId().empty());

    cfg_.setTemplateId("abcSTxST");  // the last occurrence counts
    EXPECT_TRUE(cfg_.ReadLCMSpecFromRegistry());
    EXPECT_EQ(cfg_.getEdgeId(), "abcSTx");
    EXPECT_EQ(cfg_.getTemplateId(), "abcSTxST");
    EXPECT_TRUE(logged("HandleTopicMigration(): Derived EdgeId: abcSTx."));

    cfg_.setShortTemplateId("");
    EXPECT_FALSE(cfg_.EnsureLCMSpecInRegistry());
    EXPECT_TRUE(
        logged("EnsureLCMSpecInRegistry(): Missing some LCM configuration. "
               "shortTemplateId=, edgeId=. Bootstrap required."));
}

TEST_F(LcmSpecTest, CloudProvisioningFileIsTrustedOnlyWhenOwnedBySystemAndUnwritableByOthers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own the provisioning file as uid 0";
    }
    const fs::path path = mqttConfig::cloudProvisioningFilePath();
    EXPECT_EQ(cfg_.lcmSpecPath(), path);
    EXPECT_FALSE(cfg_.ReadLCMSpecFromFile());
    EXPECT_TRUE(logged("ReadLCMSpecFromFile(): LCM spec file not available from Azure."));

    writeFile(path, text(goodSpec()), 0620);  // the group may write: not trusted
    EXPECT_FALSE(cfg_.ReadLCMSpecFromFile());
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), 1, 0), 0);  // another owner: not trusted
    EXPECT_FALSE(cfg_.ReadLCMSpecFromFile());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(reg_.log().count("MqttManagerUtil::FileExistsWithRequiredOwner(): File " +
                               path.string() + " found with incorrect owner"),
              2u);

    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_TRUE(cfg_.ReadLCMSpecFromFile());
    EXPECT_EQ(cfg_.getVmIdPend(), "VM9");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LcmSpecTest, BadFileIsDeletedBeforeItIsExaminedUnlessDeletionIsOff) {
    auto cfg = composerConfig();
    const fs::path path = mqttConfig::lcmSpecFilePath();
    writeFile(path, "{ this is not json");
    EXPECT_FALSE(cfg->ReadLCMSpecFromFile());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(logged("ReadLCMSpecFromFile(): LCM spec file parse failed."));
    EXPECT_FALSE(cfg->ReadLCMSpecFromFile());  // not read a second time
    EXPECT_TRUE(logged("ReadLCMSpecFromFile(): LCM spec file not available from FF."));

    writeFile(path, "");
    EXPECT_FALSE(cfg->ReadLCMSpecFromFile());
    EXPECT_TRUE(logged("ReadLCMSpecFromFile(): LCM spec file is empty."));
    EXPECT_FALSE(fs::exists(path));

    reg_.setString(kNodeManagerKey, "mqtt_DeleteLCMSpec", "false");
    writeFile(path, text(goodSpec()));
    EXPECT_TRUE(cfg->ReadLCMSpecFromFile());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(logged("DeleteLCMSpec(): Skipping LCM spec deletion"));

    fs::remove(path);
    fs::create_directory(path);  // exists but cannot be read
    EXPECT_FALSE(cfg->ReadLCMSpecFromFile());
    EXPECT_TRUE(logged("ReadLCMSpecFromFile(): Failed to read file: " + path.string() +
                       ": Is a directory"));
}

TEST_F(LcmSpecTest, MigrationBootstrapIsWrittenWhereAMigrationReadsIt) {
    cfg_.setMigrationStatus(static_cast<int>(MigrationStatus::Bootstrap));
    EXPECT_EQ(cfg_.lcmSpecSource(), Source::Corvid);
    EXPECT_FALSE(cfg_.ReadLCMSpecFromFile());
    EXPECT_TRUE(logged("ReadLCMSpecFromFile(): LCM spec file not available from Corvid."));

    const fs::path path = mqttConfig::lcmSpecFilePath();
    ASSERT_TRUE(cfg_.writeMigrationBootstrap(text(goodSpec())));
    EXPECT_TRUE(logged("writeMigrationBootstrap(): Bootstrap written to file " + path.string()));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Written through a temporary file that does not stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}), 1);
    EXPECT_TRUE(cfg_.ReadLCMSpecFromFile());
    EXPECT_EQ(cfg_.getAgentIdentityPend(), "E1ST_VM9");

    fs::remove_all(path.parent_path());
    writeFile(path.parent_path(), "x");  // a file where the folder belongs
    EXPECT_FALSE(cfg_.writeMigrationBootstrap("{}"));
    EXPECT_EQ(reg_.log().lines().back().rfind(
                  "mqttConfig::writeMigrationBootstrap(): Failed creating " + path.string(), 0),
              0u);
}

TEST_F(LcmSpecTest, CleanUpClearsOneTimeValuesAndSecretsButKeepsIdentities) {
    ASSERT_TRUE(cfg_.InitLCMSpecFromJSON(text(goodSpec())));
    reg_.setString(kNodeManagerKey, "mqtt_SslCertThumbprint", "AB12");
    cfg_.setAgentIdentity("OLD_ID");
    cfg_.setPairingSecrets({"-----BEGIN RSA PRIVATE KEY-----", L"{C0}", "csr"});

    cfg_.CleanLCMPairingConfiguration();
    EXPECT_EQ(cfg_.getOtp() + cfg_.getOtpUrl() + cfg_.getSslCertThumbprint(), "");
    EXPECT_FALSE(cfg_.isPendingLCMSpecComplete());  // the password is used once
    EXPECT_EQ(cfg_.pairingSecrets().csr, "csr");

    cfg_.setOtp(kOtp);
    cfg_.CleanAgentBootstrapConfiguration();
    EXPECT_EQ(cfg_.getOtp() + cfg_.pairingSecrets().privateKey, "");
    EXPECT_TRUE(cfg_.pairingSecrets().keyContainer.empty());
    EXPECT_EQ(cfg_.getAgentIdentity(), "OLD_ID");
    EXPECT_EQ(cfg_.getAgentIdentityPend(), "E1ST_VM9");
}

TEST_F(LcmSpecTest, UsedPasswordIsInNeitherTheStoreFileNorItsWriteAheadLog) {
    ASSERT_TRUE(cfg_.InitLCMSpecFromJSON(text(goodSpec())));
    cfg_.CleanLCMPairingConfiguration();
    // Read with the store still open, as a crash would leave the files.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::ifstream in(platform::paths::settingsStoreFile().string() + suffix, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(bytes.find(kOtp), std::string::npos) << "registry.sqlite" << suffix;
    }
}

}  // namespace
}  // namespace ndpx
