/*
 * Runs the token store on real files in temporary directories. The first test writes through one
 * instance and reads through others, so what it sees must come from the disk; the second hands the
 * store a cut-off document and checks that failing calls leave its bytes alone.
 */
#include "daemon/auth/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace zorvel::auth {
namespace {

using zorvel::testing::ReadFile;
using zorvel::testing::TempDir;

// Sets every field of Login, so the comparison after reloading catches a field that encode() or
// decode() drops.
Login sampleLogin() {
  Login l;
  l.URL = "https://mcp.example.com/mcp";
  l.Issuer = "https://auth.example.com";
  l.TokenEndpoint = "https://auth.example.com/token";
  l.RevocationEndpoint = "https://auth.example.com/revoke";
  l.ClientID = "client-1";
  l.ClientSecret = "secret-1";
  l.AuthMethod = "client_secret_basic";
  l.AccessToken = "at-1";
  l.RefreshToken = "rt-1";
  l.ExpiresAt = 1900000000;
  l.Lifetime = 3600;
  l.Scopes = {"read", "write"};
  return l;
}

TEST(TokenStoreTest, KeepsLoginsAcrossInstancesInAPrivateFile) {
  TempDir dir;
  // Nothing here creates "sub": Put() has to make the parent directory itself.
  const std::string path = dir.Join("sub/tokens.json");
  {
    TokenStore store(path);
    ASSERT_TRUE(store.Put("tracker", sampleLogin()));
    Login other = sampleLogin();
    // Covers a login whose optional field is left out of the JSON.
    other.RefreshToken.clear();
    ASSERT_TRUE(store.Put("docs", other));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  TokenStore again(path);
  auto got = again.Get("tracker");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sampleLogin());
  EXPECT_EQ(again.All().size(), 2u);
  auto removed = again.Remove("tracker");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*again.Remove("tracker"));
  // A new instance reads the file again, which shows that the removal reached the disk.
  EXPECT_FALSE(TokenStore(path).Get("tracker"));
  EXPECT_TRUE(TokenStore(path).Get("docs"));
}

TEST(TokenStoreTest, ADamagedFileIsNeverOverwritten) {
  TempDir dir;
  const std::string path = dir.Join("tokens.json");
  // Ends inside a string value, so it cannot parse as JSON.
  const std::string damaged = "{\"servers\": {\"tracker\": {\"access_token\": \"at-";
  std::ofstream(path) << damaged;
  TokenStore store(path);
  EXPECT_FALSE(store.Get("tracker"));
  // Get() has already met the damage; Put() must fail with the remembered error before it writes.
  auto put = store.Put("docs", sampleLogin());
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().Text().find("is damaged"), std::string::npos) << put.error().Text();
  EXPECT_FALSE(store.Remove("tracker"));
  EXPECT_EQ(ReadFile(path), damaged);
}

}  // namespace
}  // namespace zorvel::auth
