// The client side of SCRAM-SHA-256 and the password hashes a server keeps,
// computed with OpenSSL: an oracle independent of the pooler's own code.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace scram_client {

using bytes = std::vector<unsigned char>;

// EVP_EncodeBlock turns every 3 input bytes into 4 characters and adds a NUL, for which the buffer
// has one spare byte. The resize to the returned count drops it again. A 32-byte key gets 4 * 11 +
// 1 = 45 bytes and ends as 44 characters.
inline std::string b64(const bytes &data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(),
                            (int)data.size());
    out.resize((size_t)n);
    return out;
}

// EVP_DecodeBlock counts the bytes that stand for "=" padding as data, so they are counted here
// and taken off. A 16-byte salt is 24 characters ending in "==": the call returns 18 and 18 - 2 =
// 16 bytes remain. Malformed text makes it return -1, which gives an empty result.
inline bytes unb64(const std::string &text) {
    bytes out(3 * text.size() / 4 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            (int)text.size());
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++pad;
    out.resize(n < 0 ? 0 : (size_t)n - pad);
    return out;
}

inline bytes hmac(const bytes &key, const std::string &data) {
    bytes out(32);
    unsigned int n = 32;
    HMAC(EVP_sha256(), key.data(), (int)key.size(),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), out.data(), &n);
    return out;
}

inline bytes sha256(const bytes &data) {
    bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// The Hi() function of SCRAM is PBKDF2 with HMAC-SHA-256 and an output of one 32-byte digest.
inline bytes salted_password(const std::string &password, const bytes &salt, int iterations) {
    bytes out(32);
    PKCS5_PBKDF2_HMAC(password.data(), (int)password.size(), salt.data(), (int)salt.size(),
                      iterations, EVP_sha256(), 32, out.data());
    return out;
}

// stored_key and server_key go into the server's secret; client_key is used only to build the
// proof.
struct keys {
    bytes client_key, stored_key, server_key;
};

inline keys derive(const std::string &password, const bytes &salt, int iterations) {
    bytes salted = salted_password(password, salt, iterations);
    keys k;
    k.client_key = hmac(salted, "Client Key");
    k.stored_key = sha256(k.client_key);
    k.server_key = hmac(salted, "Server Key");
    return k;
}

// The host's stored form.
inline std::string secret(const std::string &password, const std::string &salt_b64,
                          int iterations) {
    keys k = derive(password, unb64(salt_b64), iterations);
    return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + salt_b64 + "$" +
           b64(k.stored_key) + ":" + b64(k.server_key);
}

// The name counts only at the start or right after a comma, so the same letters inside a value do
// not match. In "r=abc,s=xyz,i=4096" the search for 's' finds ",s=" at 5, skips 3 to 8 and stops
// at the comma at 11, giving "xyz".
inline std::string attribute(const std::string &message, char name) {
    std::string key = std::string(1, name) + "=";
    size_t at = message.rfind(key, 0) == 0 ? 0 : message.find("," + key);
    if (at == std::string::npos)
        return "";
    at += at == 0 ? 2 : 3;
    size_t end = message.find(',', at);
    return message.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// ClientProof for the AuthMessage of these three messages.
inline std::string proof(const std::string &password, const std::string &client_first_bare,
                         const std::string &server_first, const std::string &final_without_proof) {
    bytes salt = unb64(attribute(server_first, 's'));
    // A server message without an iteration count makes std::stoi throw, because attribute returns
    // an empty string for a missing name.
    int iterations = std::stoi(attribute(server_first, 'i'));
    keys k = derive(password, salt, iterations);
    // Both sides sign this text, so the three messages must be passed exactly as they went over
    // the wire; one changed byte gives another signature.
    std::string auth = client_first_bare + "," + server_first + "," + final_without_proof;
    bytes signature = hmac(k.stored_key, auth);
    bytes p(32);
    // The server computes the same signature from its stored key, XORs it with the proof to get
    // the client key back, and compares that key's SHA-256 with the stored one.
    for (size_t i = 0; i < 32; ++i)
        p[i] = k.client_key[i] ^ signature[i];
    return b64(p);
}

// Signs the same message text as proof, but with server_key, so a matching value shows the client
// that the server holds the secret for this password.
inline std::string server_signature(const std::string &password,
                                    const std::string &client_first_bare,
                                    const std::string &server_first,
                                    const std::string &final_without_proof) {
    bytes salt = unb64(attribute(server_first, 's'));
    keys k = derive(password, salt, std::stoi(attribute(server_first, 'i')));
    return b64(
        hmac(k.server_key, client_first_bare + "," + server_first + "," + final_without_proof));
}

inline std::string md5_hex(const std::string &data) {
    unsigned char digest[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// "md5" + md5(password || user), as the host stores it.
inline std::string md5_secret(const std::string &password, const std::string &user) {
    return "md5" + md5_hex(password + user);
}

// The client's answer to AuthenticationMD5Password.
inline std::string md5_response(const std::string &stored, const std::string &salt) {
    // The "md5" prefix is cut off before hashing, since only the 32 hex digits take part; the
    // result is again 35 characters long.
    return "md5" + md5_hex(stored.substr(3) + salt);
}

}  // namespace scram_client
