// The test signing key. Its private half is public in this repository; only
// test builds (RUDU_PUBLIC_KEY_HEX in the test presets) trust its public half.
// Shared by the tests, the fuzz targets and the benchmarks.
#pragma once

namespace test {
constexpr char kTestSeedHex[] = "2d731d248fb504fd3a91fb116a341116dc531a84f064b7a2ef50b76f3b44ff6d";
constexpr char kTestPublicKeyHex[] = "26cb2e80feb0fe8017a24d733703dd66a3d5425cfe3c07347cb095ad0f053d0d";
}  // namespace test
