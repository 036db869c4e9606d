"""The NOTICE texts a psycopg connection receives, collected for a test to
look at."""


class Notices:
    """Collects the primary text of every NOTICE the connection receives."""

    def __init__(self, conn):
        self.texts = []
        conn.add_notice_handler(lambda diag: self.texts.append(diag.message_primary))
