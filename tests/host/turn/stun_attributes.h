// The STUN attributes the tests' own client agents understand.
#pragma once
#include <stun/stunmessage.h>

#include <cstdint>

namespace norvale::testing {

inline const uint16_t knownStunAttributes[] = {STUN_ATTRIBUTE_USERNAME,
                                               STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                               STUN_ATTRIBUTE_REALM,
                                               STUN_ATTRIBUTE_NONCE,
                                               STUN_ATTRIBUTE_ERROR_CODE,
                                               STUN_ATTRIBUTE_LIFETIME,
                                               STUN_ATTRIBUTE_XOR_PEER_ADDRESS,
                                               STUN_ATTRIBUTE_XOR_RELAYED_ADDRESS,
                                               STUN_ATTRIBUTE_DATA,
                                               STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                               STUN_ATTRIBUTE_CHANNEL_NUMBER,
                                               0};

}  // namespace norvale::testing
