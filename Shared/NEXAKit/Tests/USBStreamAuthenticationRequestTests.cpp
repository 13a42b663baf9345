#include <gtest/gtest.h>

#include <string>

#include "DQUSBStreamAuthenticationRequest.h"
#include "Http/HttpMessage.h"
#include "Values/Url.h"

namespace {

constexpr std::string_view kSerial = "CN12A3B45C";

std::shared_ptr<platform::HttpMessage> unauthorized(std::optional<std::string_view> challenge) {
  auto response = platform::HttpMessage::makeResponse(401, "Unauthorized");
  if (challenge) response->setHeaderField("WWW-Authenticate", *challenge);
  return response;
}

std::shared_ptr<DQUSBStreamAuthenticationRequest> requestFor(std::optional<std::string_view> challenge) {
  return DQUSBStreamAuthenticationRequest::authenticationInfoWithDevice(kSerial, unauthorized(challenge).get());
}

}  // namespace

TEST(USBStreamAuthenticationRequestTest, ABasicChallengeNamesTheUSBProtectionSpace) {
  const auto request = requestFor(R"(Basic realm="Printer")");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->protectionSpace().isEqual(platform::ProtectionSpace(std::string(kSerial), 0, "usb", "Printer", "Basic")));

  // The scheme in any case, kept as received; no realm: the serial number.
  const auto bare = requestFor("basic");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->protectionSpace().authenticationMethod(), "basic");
  EXPECT_EQ(bare->protectionSpace().realm(), kSerial);
}

TEST(USBStreamAuthenticationRequestTest, ReadsRealmsAsPrintersSendThem) {
  // An unquoted realm runs to the next comma or blank; commas separate
  // parameters (RFC 7617), and a Basic challenge among others is answered.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Basic realm=Printer 2", "Printer"},
      {"Basic realm=Printer/Admin", "Printer/Admin"},
      {"Basic realm=Printer/Admin, charset=UTF-8", "Printer/Admin"},
      {"Basic realm=", ""},
      {R"(Basic REALM="Office")", "Office"},
      {R"(Basic realm="Printer", charset="UTF-8")", "Printer"},
      {R"(Digest realm="d", nonce="n", qop="auth", Basic realm="b")", "b"},
  };
  for (const auto& [challenge, realm] : cases) {
    const auto request = requestFor(challenge);
    ASSERT_TRUE(request) << challenge;
    EXPECT_EQ(request->protectionSpace().realm(), realm) << challenge;
  }
}

TEST(USBStreamAuthenticationRequestTest, OnlyBasicIsAnsweredOverUSB) {
  EXPECT_FALSE(requestFor(R"(Digest realm="Printer", nonce="abc")"));
  EXPECT_FALSE(requestFor(""));
  EXPECT_FALSE(requestFor(std::nullopt));
  EXPECT_FALSE(DQUSBStreamAuthenticationRequest::authenticationInfoWithDevice("", unauthorized("Basic").get()));
  EXPECT_FALSE(DQUSBStreamAuthenticationRequest::authenticationInfoWithDevice(kSerial, nullptr));
}

TEST(USBStreamAuthenticationRequestTest, WritesBasicCredentialsOnlyWithAPassword) {
  const auto authentication = requestFor(R"(Basic realm="Printer")");
  const auto request = platform::HttpMessage::makeRequest("GET", *platform::Url::fromString("nexausb://CN1/"));

  EXPECT_FALSE(authentication->applyCredentialsForRequest(*request, "admin", std::nullopt));
  EXPECT_EQ(request->headerField("Authorization"), std::nullopt);
  EXPECT_TRUE(authentication->applyCredentialsForRequest(*request, "Aladdin", "open sesame"));
  EXPECT_EQ(request->headerField("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // A missing user name is empty; the field is replaced, not repeated.
  EXPECT_TRUE(authentication->applyCredentialsForRequest(*request, std::nullopt, "pw"));
  EXPECT_EQ(request->headerField("Authorization"), "Basic " + DQUSBStreamAuthenticationRequest::base64Encode(":pw"));
}
