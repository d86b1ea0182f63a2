// Transaction signatures (TSIG, RFC 8945) for the SOA and AXFR exchanges
// and for the NOTIFYs zonepulld answers, by job:
//   key.hpp        key files, and the key they hold
//   chain.hpp      the client's side: a signed query and its chain of answers
//   responder.hpp  the responder's side: a signed request and our answer
// (codec.hpp, the TSIG record and its MAC on the wire, serves the three).
#pragma once

#include "tsig/chain.hpp"
#include "tsig/key.hpp"
#include "tsig/responder.hpp"
