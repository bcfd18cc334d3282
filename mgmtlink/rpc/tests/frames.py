# Frames as protobuf's own Python library writes them, for the channel's tests:
# an empty frame, an internal capsule and the answer of get_local_time for the
# call id given, in one piece, as hexadecimal text.
import sys

from google.protobuf.internal.encoder import _VarintBytes

import cnx9_internals_pb2
import cnx9_rpc_lowlevel_pb2


def frame(payload):
    return _VarintBytes(len(payload)) + payload


call_id = int(sys.argv[1])
internal = cnx9_rpc_lowlevel_pb2.message_capsule()
internal.info.mess_type = cnx9_rpc_lowlevel_pb2.message_info.TYPE_INTERNAL
answer = cnx9_rpc_lowlevel_pb2.message_capsule()
answer.name.service_name = "cnx_internals"
answer.name.call_name = "get_local_time"
answer.uniq_id = call_id
answer.content = cnx9_internals_pb2.local_time_res(value=77).SerializeToString()
sys.stdout.write((frame(b"") + frame(internal.SerializeToString()) + frame(answer.SerializeToString())).hex())
