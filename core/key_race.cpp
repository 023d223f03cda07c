#include "key_race.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace filecrypt {

namespace {

// The primes are searched one after the other, each by a race: several
// independent searches run at once, the first to find a fitting prime
// wins, and the others are stopped. The key is then made from the two
// winners (n, d and the CRT parts computed here) and checked.
//
// Why each winner is as good a prime as any: each search draws its own
// randomness, and the winner is chosen only by finishing first, never by
// any property of the prime. Whatever the link between a prime and the
// time its search takes, the probability of any one prime under the race
// is at most N times its probability under a single search (the winner is
// one of N searches), so the race costs at most log2(N) bits of
// min-entropy per prime, 3 bits for N = 8, of the roughly 2,000 bits of
// each 2048-bit prime. The second race is the same, its searches drawn
// afresh once the first prime is known. OpenSSL's search, which steps up
// from a random start, favours primes that follow long gaps; the race,
// which prefers short searches, moves that towards uniform rather than
// away from it.
//
// Racing primes rather than whole keys: a whole generation's time is the
// sum of two searches, and a race of whole keys waits for the runner whose
// sum is smallest, keeping every runner busy for all of it; racing each
// prime keeps the best of each search, for much less processor time.

using secret_bignum_ptr = std::unique_ptr<BIGNUM, openssl_deleter<BN_clear_free>>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, openssl_deleter<BN_CTX_free>>;
using gencb_ptr = std::unique_ptr<BN_GENCB, openssl_deleter<BN_GENCB_free>>;
using param_bld_ptr = std::unique_ptr<OSSL_PARAM_BLD, openssl_deleter<OSSL_PARAM_BLD_free>>;
using params_ptr = std::unique_ptr<OSSL_PARAM, openssl_deleter<OSSL_PARAM_free>>;

constexpr int prime_bits = rsa_key_bits / 2;

// No more searches at once than this: measured, more than 8 gain nothing.
constexpr unsigned max_racers = 8;

struct prime_race {
    const operation_control* control = nullptr;
    const BIGNUM* exponent = nullptr;
    const BIGNUM* first = nullptr;  // the first prime, in the race for the second
    std::atomic<bool> over{false};  // a winner was found, or a stop was asked for
    // A search's candidate has passed a first Miller-Rabin round.
    std::atomic<bool> confirming{false};
    std::mutex mutex;
    secret_bignum_ptr winner;
};

// One search of a race, as its callback sees it.
struct searcher {
    prime_race* race;
    bool confirming = false;  // this one's candidate passed first
    bool yielded = false;     // this one stopped for it
};

// OpenSSL calls this between the steps of its prime search (stage 0: a new
// candidate; stage 1: the candidate passed a Miller-Rabin round); a zero
// return ends the search.
//
// A random candidate that passes one round is a prime but for odds far
// below 2^-80, and confirming it takes the other 63 rounds, longer than
// most whole searches. The first search whose candidate passes a round
// therefore wins the race there, and the others stop then instead of
// searching on through its confirmation: that is what a race of each prime
// would otherwise burn most of its processor time on. The winner is still
// chosen by time alone. Should its candidate fail after all, it searches
// on by itself.
int keep_searching(int stage, int round, BN_GENCB* callback) {
    auto* self = static_cast<searcher*>(BN_GENCB_get_arg(callback));
    prime_race& race = *self->race;
    if (stop_requested(*race.control)) race.over = true;
    if (race.over) return 0;
    if (self->confirming) return 1;
    bool expected = false;
    if (stage == 1 && round >= 0 && race.confirming.compare_exchange_strong(expected, true)) {
        self->confirming = true;
        return 1;
    }
    if (!race.confirming) return 1;
    self->yielded = true;
    return 0;
}

enum class fit { yes, no, failed };

// Whether `prime` may be a factor of the key, by the rules OpenSSL's own
// generation of such a key keeps: prime - 1 has no factor in common with e
// (else e has no inverse), and the second prime lies more than
// 2^(bits/2 - 100) from the first. The top two bits that every prime of the
// search has make the product exactly rsa_key_bits long.
fit fits(const BIGNUM& prime, const prime_race& race, BN_CTX& ctx) {
    const secret_bignum_ptr below(BN_secure_new()), common(BN_secure_new());
    if (!below || !common || !BN_sub(below.get(), &prime, BN_value_one()) ||
        !BN_gcd(common.get(), below.get(), race.exponent, &ctx)) {
        return fit::failed;
    }
    if (!BN_is_one(common.get())) return fit::no;
    if (race.first == nullptr) return fit::yes;
    if (!BN_sub(below.get(), &prime, race.first)) return fit::failed;
    return BN_num_bits(below.get()) > prime_bits - 99 ? fit::yes : fit::no;
}

enum class outcome { won, lost, failed };

// One search of the race. A failure leaves its reasons in this thread's
// error queue.
outcome search(prime_race& race) {
    const bn_ctx_ptr ctx(BN_CTX_secure_new());
    secret_bignum_ptr prime(BN_secure_new());
    const gencb_ptr callback(BN_GENCB_new());
    if (!ctx || !prime || !callback) return outcome::failed;
    searcher self{&race};
    BN_GENCB_set(callback.get(), keep_searching, &self);
    for (fit found = fit::no; found != fit::yes;) {
        if (BN_generate_prime_ex2(prime.get(), prime_bits, 0, nullptr, nullptr, callback.get(), ctx.get()) != 1)
            return self.yielded || race.over ? outcome::lost : outcome::failed;
        found = fits(*prime, race, *ctx);
        if (found == fit::failed) return outcome::failed;
    }
    const std::lock_guard lock(race.mutex);
    if (race.winner) return outcome::lost;  // a prime is freed, and wiped as it is
    race.winner = std::move(prime);
    race.over = true;
    return outcome::won;
}

// How many races for one prime may end without one, each because the
// search that another stopped for failed, before the generation gives up.
constexpr int max_races = 3;

secret_bignum_ptr race_for_prime(const operation_control& control, const BIGNUM& exponent, const BIGNUM* first) {
    for (int attempt = 1;; ++attempt) {
        prime_race race;
        race.control = &control;
        race.exponent = &exponent;
        race.first = first;
        const unsigned racers = std::clamp(std::thread::hardware_concurrency(), 1u, max_racers);
        outcome own = outcome::failed;
        {
            std::vector<std::jthread> others;
            // The other searches are a gain, not a need: without a thread or
            // the memory for one the race is only smaller.
            try {
                others.reserve(racers - 1);
                for (unsigned i = 1; i < racers; ++i) {
                    others.emplace_back([&race] {
                        search(race);
                        ERR_clear_error();  // this thread's reasons for losing concern nobody
                    });
                }
            } catch (const std::system_error&) {
            } catch (const std::bad_alloc&) {
            }
            own = search(race);
            if (own == outcome::failed) race.over = true;  // stop the rest
        }
        if (race.winner) {
            if (own != outcome::won) ERR_clear_error();  // stopped because another won
            BN_set_flags(race.winner.get(), BN_FLG_CONSTTIME);
            return std::move(race.winner);
        }
        check_stop(control);
        // This search stopped for another that then failed: race again.
        if (own == outcome::lost && attempt < max_races) continue;
        throw_openssl_unattributed("cannot generate an RSA key pair");
    }
}

secret_bignum_ptr secret_number() {
    secret_bignum_ptr number(BN_secure_new());
    if (!number) throw_openssl_unattributed("cannot generate an RSA key pair");
    BN_set_flags(number.get(), BN_FLG_CONSTTIME);
    return number;
}

// The parts of the private key that follow from its primes.
struct key_parts {
    bignum_ptr n{BN_new()};
    secret_bignum_ptr d = secret_number(), dp = secret_number(), dq = secret_number(), qinv = secret_number();
};

// n = pq; d = e^-1 mod lcm(p - 1, q - 1), as OpenSSL's own generation
// computes it; the CRT parts d mod (p - 1), d mod (q - 1), q^-1 mod p.
// False when d is not above 2^(bits/2), which that generation does not
// accept either (a key so made would be one in about 2^2000).
bool derive(key_parts& parts, const BIGNUM& p, const BIGNUM& q, const BIGNUM& e) {
    const bn_ctx_ptr ctx(BN_CTX_secure_new());
    const secret_bignum_ptr p1 = secret_number(), q1 = secret_number(), common = secret_number(), lcm = secret_number();
    if (!ctx || !parts.n || !BN_mul(parts.n.get(), &p, &q, ctx.get()) || !BN_sub(p1.get(), &p, BN_value_one()) ||
        !BN_sub(q1.get(), &q, BN_value_one()) || !BN_gcd(common.get(), p1.get(), q1.get(), ctx.get()) ||
        !BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) ||
        !BN_div(lcm.get(), nullptr, lcm.get(), common.get(), ctx.get()) ||
        !BN_mod_inverse(parts.d.get(), &e, lcm.get(), ctx.get()) ||
        !BN_mod(parts.dp.get(), parts.d.get(), p1.get(), ctx.get()) ||
        !BN_mod(parts.dq.get(), parts.d.get(), q1.get(), ctx.get()) ||
        !BN_mod_inverse(parts.qinv.get(), &q, &p, ctx.get())) {
        throw_openssl_unattributed("cannot generate an RSA key pair");
    }
    return BN_num_bits(parts.d.get()) > prime_bits;
}

pkey_ptr from_parts(const key_parts& parts, const BIGNUM& p, const BIGNUM& q, const BIGNUM& e) {
    const param_bld_ptr builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, parts.n.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, &e) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, parts.d.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &p) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, &q) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, parts.dp.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, parts.dq.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, parts.qinv.get())) {
        throw_openssl_unattributed("cannot generate an RSA key pair");
    }
    const params_ptr params(OSSL_PARAM_BLD_to_param(builder.get()));
    const pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
        throw_openssl_unattributed("cannot generate an RSA key pair");
    }
    return pkey_ptr(made);
}

// The pairwise check, without its tests of the primes, which their search
// has just made (OpenSSL's EVP_PKEY_pairwise_check repeats them, as long
// again as the whole generation): every part agrees with the others, and
// the key takes a random number there and back through its public and its
// private operation.
void check_key(EVP_PKEY& key, const key_parts& parts, const BIGNUM& p, const BIGNUM& q, const BIGNUM& e) {
    const bn_ctx_ptr ctx(BN_CTX_secure_new());
    const secret_bignum_ptr product = secret_number(), p1 = secret_number(), q1 = secret_number();
    if (!ctx || !BN_sub(p1.get(), &p, BN_value_one()) || !BN_sub(q1.get(), &q, BN_value_one()))
        throw_openssl_unattributed("cannot generate an RSA key pair");
    // Each part times what it should invert, modulo what it inverts in.
    const std::array<std::array<const BIGNUM*, 3>, 3> inverses{{
        {parts.dp.get(), &e, p1.get()},
        {parts.dq.get(), &e, q1.get()},
        {parts.qinv.get(), &q, &p},
    }};
    bool agree = BN_num_bits(parts.n.get()) == rsa_key_bits && BN_is_word(&e, rsa_public_exponent);
    for (const auto& [part, other, modulus] : inverses) {
        if (!BN_mod_mul(product.get(), part, other, modulus, ctx.get()))
            throw_openssl_unattributed("cannot generate an RSA key pair");
        agree = agree && BN_is_one(product.get());
    }
    constexpr std::size_t size = rsa_key_bits / 8;
    std::array<unsigned char, size> message{}, sealed{}, opened{};
    const pkey_ctx_ptr seal(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
    const pkey_ctx_ptr open(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
    std::size_t sealed_size = size, opened_size = size;
    // Below n, having a first byte of 0.
    if (RAND_bytes(message.data() + 1, static_cast<int>(size - 1)) != 1 || !seal || !open ||
        EVP_PKEY_encrypt_init(seal.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(seal.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_encrypt(seal.get(), sealed.data(), &sealed_size, message.data(), size) <= 0 ||
        EVP_PKEY_decrypt_init(open.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(open.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_decrypt(open.get(), opened.data(), &opened_size, sealed.data(), sealed_size) <= 0) {
        throw_openssl_unattributed("cannot generate an RSA key pair");
    }
    agree = agree && opened_size == size && sealed != message && opened == message;
    if (!agree) throw_openssl_unattributed("cannot generate an RSA key pair: the new key did not pass its check");
}

}  // namespace

pkey_ptr generate_rsa_key(const operation_control& control) {
    bignum_ptr e(BN_new());
    if (!e || BN_set_word(e.get(), rsa_public_exponent) != 1)
        throw_openssl_unattributed("cannot prepare RSA key generation");
    const secret_bignum_ptr p = race_for_prime(control, *e, nullptr);
    for (;;) {
        const secret_bignum_ptr q = race_for_prime(control, *e, p.get());
        key_parts parts;
        if (!derive(parts, *p, *q, *e)) continue;
        pkey_ptr key = from_parts(parts, *p, *q, *e);
        check_key(*key, parts, *p, *q, *e);
        return key;
    }
}

}  // namespace filecrypt
