"""The hub's limits on what one client can make it hold, as the tests and the reliability suite
in bench/reliability expect them; the hub's defaults must match."""

MAX_FRAME_BYTES = 1 << 20         # largest incoming frame
MAX_MESSAGE_BYTES = 1 << 20       # largest incoming message, all its fragments together
MAX_QUEUED_BYTES = 8 << 20        # bytes waiting to be written to one client
MAX_PENDING_PER_SENDER = 1024     # commands one member has forwarded that await a result
MAX_MEMBERS_PER_GROUP = 256
MAX_APPS = 4096                   # application entries in total; the oldest without members
                                  # gives way to a new one
MAX_CONNECTIONS = 1024            # open client connections in total

CLOSE_GOING_AWAY = 1001           # every client at stop
CLOSE_TOO_BIG = 1009              # frame or message past its limit
CLOSE_SLOW_READER = 1008          # queue to one client past its limit: it broke the rule
                                  # that a client reads what it is sent
CLOSE_FULL = 1013                 # connection past the total, "try again later"

REFUSED_MEMBERS = "too many members"
REFUSED_PENDING = "too many pending commands"
