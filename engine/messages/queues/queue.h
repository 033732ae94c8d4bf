// Message queues: the ring queues (ring.h), the queue pool that owns the engine's queues and
// routes messages to them (queuepool.h), the senders (senders.h) and the lists that keep copies of
// messages to run later (messagelist.h), for the code that sends and handles messages.
#pragma once

#include "engine/messages/queues/messagelist.h"
#include "engine/messages/queues/queuepool.h"
#include "engine/messages/queues/ring.h"
#include "engine/messages/queues/senders.h"
