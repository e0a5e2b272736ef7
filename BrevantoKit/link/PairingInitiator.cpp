/*
 * Runs the phone's half of the exchange. Its state is the pair helper_ and secrets_: both stay
 * empty until handle() accepts an offer, which sets them together, and no other step changes the
 * object. start() commits to the same key and nonce that handle() later reveals, while confirm()
 * and finish() work from the derived secrets and refuse to run without them. Typed text is reduced
 * to its numeric characters before it is compared with the code.
 */
#include "link/PairingInitiator.h"

#include "link/PairingConstants.h"
#include "link/PairingError.h"

#include <openssl/crypto.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace brevanto {

namespace {

// Decodes only the first code point of the byte range, which must not be empty. U8_NEXT gives a
// negative value for ill-formed UTF-8, so such bytes count as not numeric. Numeric_Type is wider
// than 0 to 9: a character such as ½ passes too.
bool startsNumeric(std::string_view text, std::size_t begin, std::size_t end) {
    UChar32 c = 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<int32_t>(begin);
    U8_NEXT(s, i, static_cast<int32_t>(end), c);
    return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

} // namespace

std::string numericCharacters(std::string_view typed) {
    std::string kept;
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, typed.data(), static_cast<int64_t>(typed.size()), &status);
    std::unique_ptr<UText, UText* (*)(UText*)> textGuard(text, utext_close);
    UBreakIterator* it = U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status) : nullptr;
    // Declared after textGuard, so the iterator is closed before the text it was set on.
    std::unique_ptr<UBreakIterator, void (*)(UBreakIterator*)> itGuard(it, ubrk_close);
    if (U_SUCCESS(status) && it != nullptr)
        ubrk_setUText(it, text, &status);

    if (U_FAILURE(status) || it == nullptr) {
        // Without a break iterator, judge each code point on its own.
        for (std::size_t i = 0; i < typed.size();) {
            int32_t next = static_cast<int32_t>(i);
            UChar32 c = 0;
            // Moves `next` forward by at least one byte even on ill-formed input, so the loop
            // always ends.
            U8_NEXT(reinterpret_cast<const std::uint8_t*>(typed.data()), next, static_cast<int32_t>(typed.size()), c);
            if (startsNumeric(typed, i, static_cast<std::size_t>(next)))
                kept.append(typed.substr(i, static_cast<std::size_t>(next) - i));
            i = static_cast<std::size_t>(next);
        }
        return kept;
    }

    // A character is a grapheme cluster; it counts as a number when its
    // first code point does, and is then kept whole.
    int32_t begin = ubrk_first(it);
    // The text was opened as UTF-8, so boundaries are byte offsets and can index `typed` directly.
    // For "12 3" they are 0, 1, 2, 3, 4; the blank at 2 to 3 is dropped and "123" remains.
    for (int32_t end = ubrk_next(it); end != UBRK_DONE; begin = end, end = ubrk_next(it)) {
        const auto b = static_cast<std::size_t>(begin);
        const auto e = static_cast<std::size_t>(end);
        if (startsNumeric(typed, b, e))
            kept.append(typed.substr(b, e - b));
    }
    return kept;
}

PairingInitiator::PairingInitiator(std::string deviceID, std::string deviceName)
    : PairingInitiator(std::move(deviceID), std::move(deviceName), X25519KeyPair::generate(), pairing::randomNonce()) {}

PairingInitiator::PairingInitiator(std::string deviceID, std::string deviceName, X25519KeyPair keyPair, Bytes nonce)
    : deviceID_(std::move(deviceID)),
      deviceName_(std::move(deviceName)),
      keyPair_(std::move(keyPair)),
      nonce_(std::move(nonce)) {}

PairingMessage PairingInitiator::start() const {
    // Key first, then nonce: handleReveal() on the other end hashes them in this order, and any
    // difference ends in commitmentMismatch.
    Bytes input = keyPair_.publicKey();
    input.insert(input.end(), nonce_.begin(), nonce_.end());
    return {PairingMessage::start{deviceID_, deviceName_, pairing::sha256(input)}};
}

PairingMessage PairingInitiator::handle(const PairingMessage& message) {
    // Tested before the order checks, so the helper's reason reaches the caller even when an offer
    // has already been taken.
    if (const auto* r = message.get<PairingMessage::rejected>())
        throw PairingError::rejected(r->reason);
    const auto* o = message.get<PairingMessage::offer>();
    if (o == nullptr)
        throw PairingError(PairingError::Kind::outOfOrder);
    // One offer per pairing. Taking a second one after the reveal would let
    // whoever sits between the ends pick a key and nonce knowing ours, and so
    // choose the code: the commitment would protect nothing.
    if (secrets_)
        throw PairingError(PairingError::Kind::outOfOrder);

    // Locals first: a failure below leaves the value as it was.
    SymmetricKey shared = keyPair_.sharedSecret(o->publicKey);
    // Our own values fill the device slots and the offer's the helper slots, as in the responder's
    // call. Swapping them on one end would give the two ends different keys and codes.
    PairingSecrets secrets = PairingSecrets::derive(shared, deviceID_, o->helperID, keyPair_.publicKey(), nonce_,
                                                    o->publicKey, o->nonce);
    Helper helper{o->helperID, o->helperName};
    // Copied before the members are assigned, since a copy can throw.
    Bytes publicKey = keyPair_.publicKey();
    Bytes nonce = nonce_;
    helper_ = std::move(helper);
    secrets_ = std::move(secrets);
    return {PairingMessage::reveal{std::move(publicKey), std::move(nonce)}};
}

std::optional<PairingCode> PairingInitiator::code() const {
    if (!secrets_)
        return std::nullopt;
    return secrets_->code;
}

PairingMessage PairingInitiator::confirm(std::string_view typedCode) const {
    if (!secrets_)
        throw PairingError(PairingError::Kind::outOfOrder);
    std::string typed = numericCharacters(typedCode);
    const std::string_view expected = secrets_->code.digits();
    // "123-456" has become "123456" by now. Six full-width digits take 18 bytes against the code's
    // 6, so they already fail here.
    bool equal = typed.size() == expected.size();
    if (equal) {
        // Collects the differences of all bytes instead of stopping at the first, so the time does
        // not show where they differ. '3' against '7' leaves 0x04, which later matches cannot
        // clear.
        unsigned char diff = 0;
        for (std::size_t i = 0; i < typed.size(); ++i)
            diff |= static_cast<unsigned char>(typed[i] ^ expected[i]);
        equal = diff == 0;
    }
    // The typed text is as secret as the code itself.
    OPENSSL_cleanse(typed.data(), typed.size());
    // Thrown only after the wipe, so both outcomes clear the buffer. Nothing in the object has
    // changed, and the user can type again.
    if (!equal)
        throw PairingError(PairingError::Kind::wrongCode);
    return {PairingMessage::confirm{secrets_->mac(pairing::deviceRoleTag)}};
}

PairingResult PairingInitiator::finish(const PairingMessage& message) const {
    if (!secrets_ || !helper_)
        throw PairingError(PairingError::Kind::outOfOrder);
    if (const auto* a = message.get<PairingMessage::accepted>()) {
        // The expected value is computed from our own secrets, so a match shows that the helper
        // holds the same confirmKey and transcript. The psk is handed out only after this check.
        if (!pairing::constantTimeEqual(a->mac, secrets_->mac(pairing::macRoleTag)))
            throw PairingError(PairingError::Kind::badConfirmation);
        return PairingResult{helper_->id, helper_->name, secrets_->psk};
    }
    if (const auto* r = message.get<PairingMessage::rejected>())
        throw PairingError::rejected(r->reason);
    throw PairingError(PairingError::Kind::outOfOrder);
}

} // namespace brevanto
