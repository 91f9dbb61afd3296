# A small MT19937 in plain R, to predict the library's random draws.
# 32-bit words are doubles in [0, 2^32); bit operations work on 16-bit halves.

u32_bitwise <- function(a, b, op) {
  hi <- op(as.integer(a %/% 65536), as.integer(b %/% 65536))
  lo <- op(as.integer(a %% 65536), as.integer(b %% 65536))
  hi * 65536 + lo
}
u32_xor <- function(a, b) u32_bitwise(a, b, bitwXor)
u32_and <- function(a, b) u32_bitwise(a, b, bitwAnd)
u32_shl <- function(a, k) (a * 2^k) %% 2^32
u32_shr <- function(a, k) a %/% 2^k
u32_mul <- function(a, b) {
  b_hi <- b %/% 65536
  b_lo <- b %% 65536
  (a * b_lo + ((a * b_hi) %% 65536) * 65536) %% 2^32
}

# Engine seeded by the standard integer seeding; returns an environment with
# next() giving the next 32-bit output.
mt19937 <- function(seed = 5489) {
  state <- numeric(624)
  state[1] <- seed %% 2^32
  for (i in 2:624) {
    prev <- state[i - 1]
    state[i] <- (u32_mul(1812433253, u32_xor(prev, u32_shr(prev, 30))) + (i - 1)) %% 2^32
  }
  env <- new.env()
  env$state <- state
  env$index <- 625
  twist <- function() {
    s <- env$state
    for (i in 1:624) {
      y <- (if (s[i] >= 2^31) 2^31 else 0) + s[i %% 624 + 1] %% 2^31
      v <- u32_xor(s[(i + 396) %% 624 + 1], u32_shr(y, 1))
      if (y %% 2 == 1) v <- u32_xor(v, 0x9908b0df)
      s[i] <- v
    }
    env$state <- s
    env$index <- 1
  }
  env$next_u32 <- function() {
    if (env$index > 624) twist()
    y <- env$state[env$index]
    env$index <- env$index + 1
    y <- u32_xor(y, u32_shr(y, 11))
    y <- u32_xor(y, u32_and(u32_shl(y, 7), 0x9d2c5680))
    y <- u32_xor(y, u32_and(u32_shl(y, 15), 0xefc60000))
    u32_xor(y, u32_shr(y, 18))
  }
  # Uniform integer in [a, b] (range below 2^21 so the product stays exact).
  env$int <- function(a, b) {
    r <- b - a + 1
    m <- env$next_u32() * r
    if (m %% 2^32 < r) {
      t <- (2^32 - r) %% r
      while (m %% 2^32 < t) m <- env$next_u32() * r
    }
    a + m %/% 2^32
  }
  # Uniform real in [0, 1) from two outputs, low word first.
  env$unit <- function() {
    lo <- env$next_u32()
    hi <- env$next_u32()
    value <- (lo + hi * 2^32) / 2^64
    if (value >= 1) 1 - 2^-53 else value
  }
  env
}
