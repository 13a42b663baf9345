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
  const auto& space = request->protectionSpace();
  EXPECT_EQ(space.host(), kSerial);
  EXPECT_EQ(space.port(), 0);
  EXPECT_EQ(space.protocol(), "usb");
  EXPECT_EQ(space.realm(), "Printer");
  EXPECT_EQ(space.authenticationMethod(), "Basic");

  // The scheme in any case, kept as received; no realm: the serial number.
  const auto bare = requestFor("basic");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->protectionSpace().authenticationMethod(), "basic");
  EXPECT_EQ(bare->protectionSpace().realm(), kSerial);
}

TEST(USBStreamAuthenticationRequestTest, ReadsRealmsAsPrintersSendThem) {
  EXPECT_EQ(requestFor("Basic realm=Printer 2")->protectionSpace().realm(), "Printer");
  EXPECT_EQ(requestFor("Basic realm=")->protectionSpace().realm(), "");
  EXPECT_EQ(requestFor(R"(Basic REALM="Office")")->protectionSpace().realm(), "Office");
  // RFC 7617: commas separate parameters, and a Basic challenge among others
  // is answered.
  EXPECT_EQ(requestFor(R"(Basic realm="Printer", charset="UTF-8")")->protectionSpace().realm(), "Printer");
  const auto mixed = requestFor(R"(Digest realm="d", nonce="n", qop="auth", Basic realm="b")");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->protectionSpace().realm(), "b");
}

TEST(USBStreamAuthenticationRequestTest, OnlyBasicIsAnsweredOverUSB) {
  EXPECT_FALSE(requestFor(R"(Digest realm="Printer", nonce="abc")"));
  EXPECT_FALSE(requestFor(""));
  EXPECT_FALSE(requestFor(std::nullopt));
  EXPECT_FALSE(DQUSBStreamAuthenticationRequest::authenticationInfoWithDevice("", unauthorized("Basic").get()));
  EXPECT_FALSE(DQUSBStreamAuthenticationRequest::authenticationInfoWithDevice(kSerial, nullptr));

  std::string method;
  std::optional<std::string> realm;
  EXPECT_FALSE(DQUSBStreamAuthenticationRequest::parseAuthInfo("  ", &method, &realm));
  EXPECT_TRUE(DQUSBStreamAuthenticationRequest::parseAuthInfo(R"(Digest realm="x")", &method, &realm));
  EXPECT_EQ(method, "Digest");
  EXPECT_EQ(realm, "x");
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
