/*
 * Runs a whole buffer through OpenSSL's EVP interface with one init and one update, the key's
 * length picking the AES variant.
 */
#include "openssl_cfb.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace test {

bytes openssl_cfb(cfb_way way, const bytes& key, const bytes& iv, const bytes& data) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cfb128()
                               : key.size() == 24 ? EVP_aes_192_cfb128()
                                                  : EVP_aes_256_cfb128();
    EXPECT_TRUE(key.size() == 16 || key.size() == 24 || key.size() == 32) << key.size() << "-byte key";
    EXPECT_EQ(iv.size(), 16u);
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              &EVP_CIPHER_CTX_free);
    EXPECT_NE(ctx, nullptr);
    // EXPECT_NE only records the failure and goes on, and ASSERT_NE cannot be used in a function
    // that returns a value, so this return is needed.
    if (ctx == nullptr) return {};
    const int enc = way == cfb_way::encrypt ? 1 : 0;
    bytes out(data.size());
    int n = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), enc), 1);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    // CFB128 adds no padding: 1000 bytes in give 1000 out, so no final call is needed to flush a
    // block.
    EXPECT_EQ(static_cast<std::size_t>(n), data.size());
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace test
