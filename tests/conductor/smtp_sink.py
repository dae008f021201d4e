"""A loopback SMTP server for tests: accepts mail (plain SMTP, optional AUTH LOGIN/PLAIN with the
given account) and writes each message to OUTDIR as a JSON file. Prints its port, then serves
until it is terminated."""
import email
import email.policy
import json
import os
import signal
import socket
import sys
import logging
import threading

# aiosmtpd itself logs a deprecation notice on every login; it is not the test's business.
logging.getLogger("mail.log").setLevel(logging.ERROR)

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

outdir, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
counter = [0]
lock = threading.Lock()


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
          and auth_data.password.decode() == password)
    if ok:
        session.test_login = user
    return AuthResult(success=ok, handled=False)


class Sink:
    async def handle_DATA(self, server, session, envelope):
        with lock:
            counter[0] += 1
            n = counter[0]
        record = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "login": getattr(session, "test_login", ""),
            "data": envelope.content.decode("utf-8", "replace"),
            # As a mail reader shows it: encoded words decoded, folded lines joined.
            "subject": str(email.message_from_bytes(envelope.content, policy=email.policy.default)["subject"] or ""),
        }
        path = os.path.join(outdir, "msg%04d.json" % n)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
controller = Controller(Sink(), hostname="127.0.0.1", port=port, authenticator=authenticate,
                        auth_require_tls=False)
controller.start()
print(port, flush=True)
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
stop.wait()
controller.stop()
