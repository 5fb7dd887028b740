// The DDS middleware in one include: participant nodes, typed publisher and
// subscriber, request/reply client and server.
#pragma once

#include "middleware2/fastdds_publisher.h"
#include "middleware2/fastdds_rpc_client.h"
#include "middleware2/fastdds_rpc_server.h"
#include "middleware2/fastdds_subscriber.h"
#include "middleware2/participant_nodes.h"
