// Cost of judging a download before anything touches the disk: tokenizing
// hostile text at the limits, and verifying the largest envelopes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json_tokens.h"
#include "release_lib.h"
#include "test_key.h"
#include "update_manifest.h"
#include "update_policy.h"
#include "text_and_paths.h"
#include "update_arguments.h"

namespace {

std::vector<uint8_t> Envelope(const std::string& payload) {
  uint8_t seed[32];
  FromHex(test::kTestSeedHex, seed, 32);
  std::string envelope;
  release::MakeEnvelope(payload, seed, envelope);
  return std::vector<uint8_t>(envelope.begin(), envelope.end());
}

// 64 V2 bundle entries: the most entries a manifest may hold, each path 91 units.
std::string LargestManifest() {
  std::string files;
  for (int i = 0; i < 64; ++i) {
    char id[17];
    snprintf(id, sizeof id, "%016x", i);
    files += std::string(i ? "," : "") + "{\"path\":\"_zada_doda_zavedo/bin/" + id +
             "-0123456789abcdef-0123456789abcdef/ZadaDodaZavedo.exe\",\"size\":134217728,\"sha256\":\"" +
             std::string(64, 'a') + "\",\"restart\":false}";
  }
  return "{\"schema\":2,\"releaseId\":\"r\",\"sequence\":1,\"channel\":\"stable\",\"domain\":\"v2\",\"baseUrl\":\"" +
         WideToUtf8(GetUpdateUrlPrefix(UpdateDomain::V2)) + "releases/r/files/\",\"files\":[" + files + "]}";
}

void Tokenize(benchmark::State& state, const std::string& text) {
  std::vector<JsonToken> tokens;
  std::u16string error;
  for (auto _ : state) benchmark::DoNotOptimize(TokenizeJson(text, tokens, error));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_TokenizeTokenCap(benchmark::State& state) {
  // 8191 elements: exactly at the token cap.
  std::string text = "[";
  for (int i = 0; i < 8191; ++i) text += "12345678,";
  Tokenize(state, text + "]");
}
BENCHMARK(BM_TokenizeTokenCap);

void BM_TokenizeOneMebibyteString(benchmark::State& state) {
  Tokenize(state, "\"" + std::string(1048574, 'x') + "\"");
}
BENCHMARK(BM_TokenizeOneMebibyteString);

void BM_VerifyLargestManifest(benchmark::State& state) {
  const std::vector<uint8_t> envelope = Envelope(LargestManifest());
  for (auto _ : state) {
    UpdateManifest m;
    std::u16string error;
    // Fails only at the V2 completeness check, after every entry was read.
    benchmark::DoNotOptimize(VerifyAndParseEnvelope(envelope, UpdateDomain::V2, u"stable", m, error));
  }
}
BENCHMARK(BM_VerifyLargestManifest);

void BM_VerifyMaximumPayload(benchmark::State& state) {
  // 512 KiB of payload: signature checked over all of it, then refused as not an object.
  const std::vector<uint8_t> envelope = Envelope("[" + std::string(524286, ' ') + "]");
  for (auto _ : state) {
    UpdateManifest m;
    std::u16string error;
    benchmark::DoNotOptimize(VerifyAndParseEnvelope(envelope, UpdateDomain::Legacy, u"stable", m, error));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 524288));
}
BENCHMARK(BM_VerifyMaximumPayload);

}  // namespace

BENCHMARK_MAIN();
