/*
 * Handles a self-upgrade request in two stages. ReadUpgradeUpload checks the first uploaded file
 * against the form's MD5 field. HandleUpgradeRequest then writes the accepted bytes and the helper
 * script beside the executable, and starts that script detached. The script waits for the given
 * process id to end before it swaps the files, so the service must afterwards be stopped through
 * StopServiceAfterUpgrade. Refusals fill the reply with a status and a JSON error body; failures
 * after the binary is saved throw instead.
 */
#include "framework/upgrade.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "framework/base/strutils.h"
#include "framework/logger.h"
#include "framework/platform/servicerunner.h"

namespace kovira {

namespace {

// Writes a refusal's status and body into the reply and answers false, so a handler can return it
// in one statement.
bool Refuse(THttpResponse& AResponse, int AStatusCode, const char* ABody) {
  AResponse.StatusCode = AStatusCode;
  AResponse.Body = ABody;
  return false;
}

// RFC 1321 digest as 32 lower-case hexadecimal digits; throws with OpenSSL's reason when it fails.
std::string Md5Hex(const std::string& AData) {
  // EVP_MD_CTX_free releases the context on every path, the throws below included.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context) throw std::runtime_error("cannot allocate a digest context");
  if (EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available in this OpenSSL build");
  constexpr std::size_t kBlockSize = 8192;
  // Feeds the data in 8192-byte pieces: 20000 bytes go as 8192, 8192 and 3616.
  for (std::size_t offset = 0; offset < AData.size(); offset += kBlockSize) {
    std::size_t length = std::min(kBlockSize, AData.size() - offset);
    if (EVP_DigestUpdate(context.get(), AData.data() + offset, length) != 1)
      throw std::runtime_error("digest update failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1)
    throw std::runtime_error("digest completion failed");
  std::string hex;
  char pair[3];
  // Two digits per byte, so MD5's 16 bytes give 32 characters; pair also holds the terminating
  // NUL.
  for (unsigned int i = 0; i < digestLength; ++i) {
    std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

bool HandleUpgradeRequest(THttpRequest& ARequest, THttpResponse& AResponse) {
  return HandleUpgradeRequest(ARequest, AResponse, CurrentUpgradePlan(), CurrentProcessId());
}

TUpgradeUpload ReadUpgradeUpload(const THttpRequest& ARequest) {
  auto refuse = [](int AStatusCode, const char* ABody) {
    TUpgradeUpload refusal;
    refusal.StatusCode = AStatusCode;
    refusal.Body = ABody;
    return refusal;
  };
  if (ARequest.Files.empty()) return refuse(422, R"({"error":"No file uploaded"})");

  // The client's file name plays no part: the target is always the fixed name beside the executable.
  const TUploadedFile& upload = ARequest.Files.front();
  // An empty file matches its own digest but would replace the service with nothing that can start.
  if (upload.Data.empty()) {
    Log(llWarn, "Upgrade request: uploaded file is empty");
    return refuse(422, R"({"error":"No file uploaded"})");
  }
  std::string expected = ARequest.FormField("md5");
  if (expected.empty()) {
    Log(llWarn, "Upgrade request: MD5 hash missing");
    return refuse(422, R"({"error":"MD5 hash missing"})");
  }

  std::string actual;
  try {
    actual = Md5Hex(upload.Data);
  } catch (const std::exception& e) {
    Log(llError, "Failed to calculate MD5: %s", std::string(e.what()));
    return refuse(500, R"({"error":"Failed to process binary"})");
  }
  if (!SameText(expected, actual)) {
    Log(llError, "MD5 mismatch. Expected: %s, Got: %s", LogInput(expected), actual);
    return refuse(422, R"({"error":"MD5 mismatch"})");
  }
  TUpgradeUpload accepted;
  accepted.Accepted = true;
  // Points into the request's file list, so it stays valid only while ARequest lives.
  accepted.Data = &upload.Data;
  return accepted;
}

bool HandleUpgradeRequest(THttpRequest& ARequest, THttpResponse& AResponse, const TUpgradePlan& APlan,
                          int AWaitPid) {
  AResponse.ContentType = "application/json";
  Log(llInfo, "Starting upgrade process");
  const TUpgradeUpload upload = ReadUpgradeUpload(ARequest);
  if (!upload.Accepted) return Refuse(AResponse, upload.StatusCode, upload.Body);

  std::string error;
  // The new binary goes to NewPath rather than over the running executable; the script renames it
  // once this process has ended.
  if (!WriteFileReplacing(APlan.NewPath, *upload.Data, NewExecutableMode(APlan), &error)) {
    Log(llError, "Failed to save new binary: %s", error);
    return Refuse(AResponse, 500, R"({"error":"Failed to save binary"})");
  }

  // The binary is saved by now, so failures throw instead of refusing and leave the reply to the
  // caller.
  if (!WriteFileReplacing(APlan.ScriptPath, UpgradeScriptText(APlan), 0700, &error))
    throw std::runtime_error("Failed to write the upgrade script: " + error);
  Log(llInfo, "Upgrade binary prepared. Batch file: %s", APlan.ScriptPath);
  if (!StartUpgradeScript(APlan, AWaitPid, &error))
    throw std::runtime_error("Failed to start the upgrade script: " + error);

  AResponse.StatusCode = 201;
  AResponse.Body = R"({"status":"ok", "message":"Upgrade initiated"})";
  return true;
}

void StopServiceAfterUpgrade() { RequestServiceStop(); }

}  // namespace kovira
