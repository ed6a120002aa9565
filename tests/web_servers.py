"""Real web servers that run the gateway through CGI, for the demo and the
deployment tests: lighttpd, Apache with mod_cgid under the event MPM (Debian's
default) and with mod_cgi under prefork, and nginx with fcgiwrap started by
spawn-fcgi as Debian's init script starts it. Beside them, Postfix as the
machine's mail relay.

A Site is the folder tree a deployment needs: a document root, a CGI folder
holding the gateway, a folder on PATH holding the mailer, a private folder
for the message files (TEMP) and a settings file outside the document root.
Each server writes its own configuration into the site's folder, listens on
127.0.0.1 on a free port, and is stopped by its process id.

Started as root, Apache, nginx and fcgiwrap hand their work to www-data, as
they do on a Debian server; the site is then laid out so that www-data can
read it and write only the message folder.
"""

import grp
import json
import os
import pwd
import signal
import socket
import subprocess
import tempfile
import time

import settings_file

AS_ROOT = os.geteuid() == 0
WEB_USER = "www-data"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def settings_text(smtp_port, allowed, sender="forms@example.org", local_domain=None):
    mailer = {"SMTP server": "127.0.0.1:%d" % smtp_port, "Sender": sender, "TLS": "none"}
    if local_domain:
        mailer["Local domain"] = local_domain
    return settings_file.text({
        settings_file.MAILER_KEY: mailer,
        settings_file.GATEWAY_KEY: {"Allowed recipients": allowed},
    })


class Site:
    """The folders of one deployment, under a new temporary folder."""

    def __init__(self, gateway, blat, settings, prefix="tovanel-site-"):
        self.top = tempfile.mkdtemp(prefix=prefix)
        self.root = os.path.join(self.top, "htdocs")
        self.cgi_bin = os.path.join(self.top, "cgi-bin")
        self.bin = os.path.join(self.top, "bin")
        self.spool = os.path.join(self.top, "spool")
        self.work = os.path.join(self.top, "server")
        self.settings = os.path.join(self.top, "settings.reg")
        for folder in (self.root, self.cgi_bin, self.bin, self.spool, self.work):
            os.mkdir(folder)
        # Links, so that the installed files themselves are what runs.
        os.symlink(os.path.abspath(gateway), os.path.join(self.cgi_bin, "tovanel"))
        os.symlink(os.path.abspath(blat), os.path.join(self.bin, "blat"))
        with open(self.settings, "w", newline="") as f:
            f.write(settings)
        os.chmod(self.spool, 0o700)
        os.chmod(self.settings, 0o640)
        if AS_ROOT:
            os.chmod(self.top, 0o755)
            user = pwd.getpwnam(WEB_USER)
            os.chown(self.spool, user.pw_uid, user.pw_gid)
            os.chown(self.settings, 0, grp.getgrnam(WEB_USER).gr_gid)

    @property
    def path(self):
        return self.bin + ":/usr/bin:/bin"

    def add_file(self, folder, name, text):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)

    def messages(self):
        """The message files the gateway left, oldest first."""
        return sorted(n for n in os.listdir(self.spool) if n.startswith("Tovanel"))


class Server:
    """One web server process serving a Site; subclasses write the config."""

    name = None

    def __init__(self, site):
        self.site = site
        self.port = None
        self.processes = []

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def start(self):
        self.port = free_port()
        for command in self.commands():
            log = open(os.path.join(self.site.work, "%s-%d.log" % (self.name, len(self.processes))), "wb")
            self.processes.append(subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                                   stderr=subprocess.STDOUT, start_new_session=True))
            log.close()
        self.wait_listening(self.port)
        return self

    def wait_listening(self, port):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError("%s ended at start: %s" % (self.name, self.logs()))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("%s did not listen on %d: %s" % (self.name, port, self.logs()))

    def logs(self):
        text = ""
        for name in sorted(os.listdir(self.site.work)):
            if name.endswith(".log"):
                with open(os.path.join(self.site.work, name), errors="replace") as f:
                    text += "== %s\n%s" % (name, f.read())
        return text

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.kill(process.pid, signal.SIGKILL)
                    process.wait(timeout=10)
        self.processes = []

    def write_config(self, name, text):
        path = os.path.join(self.site.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class Lighttpd(Server):
    name = "lighttpd"

    def commands(self):
        return [["/usr/sbin/lighttpd", "-D", "-f", self.config()]]

    def config(self):
        s = self.site
        if AS_ROOT:
            # lighttpd opens its logs after it has become the web server's
            # user, as Debian's /var/log/lighttpd belongs to www-data.
            web = pwd.getpwnam(WEB_USER)
            os.chown(s.work, web.pw_uid, web.pw_gid)
        # breakagelog as in docs/deployment.md: a daemonized lighttpd would
        # otherwise send its CGI programs' standard error to /dev/null.
        return self.write_config("lighttpd.conf", """\
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.bind = "127.0.0.1"
server.port = %(port)d
server.document-root = "%(root)s"
server.errorlog = "%(work)s/error.log"
server.breakagelog = "%(work)s/breakage.log"
server.pid-file = "%(work)s/lighttpd.pid"
%(user)s
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html; charset=utf-8", ".htm" => "text/html; charset=utf-8",
                   ".js" => "text/javascript; charset=utf-8")
alias.url = ("/cgi-bin/" => "%(cgi_bin)s/")
$HTTP["url"] =^ "/cgi-bin/" {
    cgi.assign = ("" => "")
    setenv.add-environment = (
        "TEMP" => "%(spool)s",
        "TOVANEL_SETTINGS" => "%(settings)s",
        "PATH" => "%(path)s",
    )
}
""" % dict(port=self.port, root=s.root, work=s.work, cgi_bin=s.cgi_bin, spool=s.spool,
           settings=s.settings, path=s.path,
           user='server.username = "%s"\nserver.groupname = "%s"' % (WEB_USER, WEB_USER) if AS_ROOT else ""))


class LighttpdDaemon(Lighttpd):
    """lighttpd as Debian's init script starts it (start-stop-daemon, no -D):
    it forks into the background with its standard streams on /dev/null."""

    name = "lighttpd-daemon"

    def start(self):
        self.port = free_port()
        subprocess.run(["/usr/sbin/lighttpd", "-f", self.config()], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=30)
        self.wait_listening(self.port)
        return self

    def stop(self):
        path = os.path.join(self.site.work, "lighttpd.pid")
        if os.path.exists(path):
            with open(path) as f:
                pid = int(f.read())
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                return
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    return
                time.sleep(0.05)
            os.kill(pid, signal.SIGKILL)


class Apache(Server):
    """Apache with the prefork MPM, which runs CGI programs with mod_cgi."""

    name = "apache-prefork"
    mpm = "prefork"
    cgi_module = "cgi"

    def cgi_settings(self):
        return ""

    def commands(self):
        s = self.site
        modules = "\n".join("LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so" % (m, m)
                            for m in ("mpm_" + self.mpm, "authz_core", "alias", self.cgi_module, "env", "mime",
                                      "dir"))
        user = "User %s\nGroup %s" % (WEB_USER, WEB_USER) if AS_ROOT else ""
        config = self.write_config("apache2.conf", """\
%(modules)s
ServerRoot "%(work)s"
ServerName 127.0.0.1
Listen 127.0.0.1:%(port)d
%(user)s
PidFile "%(work)s/apache2.pid"
DefaultRuntimeDir "%(work)s"
Mutex file:%(work)s default
ErrorLog "%(work)s/error.log"
LogLevel warn
%(cgi_settings)s
TypesConfig /etc/mime.types
AddCharset utf-8 .html .htm
DocumentRoot "%(root)s"
<Directory "%(root)s">
    Require all granted
</Directory>
ScriptAlias /cgi-bin/ "%(cgi_bin)s/"
<Directory "%(cgi_bin)s">
    Options +ExecCGI +FollowSymLinks
    Require all granted
    SetEnv TEMP "%(spool)s"
    SetEnv TOVANEL_SETTINGS "%(settings)s"
    SetEnv PATH "%(path)s"
</Directory>
""" % dict(modules=modules, work=s.work, port=self.port, user=user, cgi_settings=self.cgi_settings(),
           root=s.root, cgi_bin=s.cgi_bin, spool=s.spool, settings=s.settings, path=s.path))
        return [["/usr/sbin/apache2", "-f", config, "-DFOREGROUND"]]


class ApacheEvent(Apache):
    """Apache as Debian installs it: the event MPM, where `a2enmod cgi`
    enables mod_cgid, whose own daemon starts the CGI programs."""

    name = "apache-event"
    mpm = "event"
    cgi_module = "cgid"

    def cgi_settings(self):
        return 'ScriptSock "%s/cgid.sock"' % self.site.work


class NginxFcgiwrap(Server):
    name = "nginx"

    def commands(self):
        s = self.site
        self.fcgi_port = free_port()
        user = "user %s;" % WEB_USER if AS_ROOT else ""
        temp = os.path.join(s.work, "temp")
        os.mkdir(temp)
        if AS_ROOT:
            web = pwd.getpwnam(WEB_USER)
            os.chown(temp, web.pw_uid, web.pw_gid)
        config = self.write_config("nginx.conf", """\
daemon off;
worker_processes 1;
%(user)s
pid %(work)s/nginx.pid;
error_log %(work)s/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path %(temp)s/body;
    proxy_temp_path %(temp)s/proxy;
    fastcgi_temp_path %(temp)s/fastcgi;
    uwsgi_temp_path %(temp)s/uwsgi;
    scgi_temp_path %(temp)s/scgi;
    include /etc/nginx/mime.types;
    charset utf-8;
    client_max_body_size 1m;
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s;
        location ~ ^/cgi-bin/([^/]+)$ {
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME %(cgi_bin)s/$1;
            fastcgi_param TEMP %(spool)s;
            fastcgi_param TOVANEL_SETTINGS %(settings)s;
            fastcgi_param PATH %(path)s;
            fastcgi_pass 127.0.0.1:%(fcgi_port)d;
        }
    }
}
""" % dict(user=user, work=s.work, temp=temp, port=self.port, root=s.root, cgi_bin=s.cgi_bin,
           spool=s.spool, settings=s.settings, path=s.path, fcgi_port=self.fcgi_port))
        # As Debian's init script starts it, but on a port and without
        # forking, so that the process is fcgiwrap itself; -f sends the
        # programs' standard error to nginx's error log.
        fcgiwrap = ["/usr/bin/spawn-fcgi", "-n", "-a", "127.0.0.1", "-p", str(self.fcgi_port)]
        if AS_ROOT:
            fcgiwrap += ["-u", WEB_USER, "-g", WEB_USER]
        fcgiwrap += ["--", "/usr/sbin/fcgiwrap", "-f"]
        return [fcgiwrap, ["/usr/sbin/nginx", "-p", s.work, "-c", config]]

    def start(self):
        super().start()
        self.wait_listening(self.fcgi_port)
        return self


SERVERS = {server.name: server for server in (Lighttpd, Apache, ApacheEvent, NginxFcgiwrap)}

POSTFIX = "/usr/sbin/postfix"


class PostfixRelay:
    """Postfix as a null client: it takes mail on 127.0.0.1 and passes all
    of it to one relay host, keeping it queued while that host is down.

    It runs as root (its master must) under a configuration folder of its
    own (`postfix -c`), with its queue and log in the same temporary folder,
    so that the machine's own Postfix settings are neither read nor touched.
    It is stopped by its master's process id.
    """

    def __init__(self, relay_port):
        self.top = tempfile.mkdtemp(prefix="tovanel-postfix-")
        # The daemons run as the postfix user and read the configuration.
        os.chmod(self.top, 0o755)
        self.config = os.path.join(self.top, "config")
        self.queue = os.path.join(self.top, "queue")
        self.log = os.path.join(self.top, "maillog")
        os.mkdir(self.config)
        os.mkdir(self.queue)
        self.port = free_port()
        self.master_pid = None
        with open(os.path.join(self.config, "main.cf"), "w") as f:
            f.write("""\
compatibility_level = 3.6
queue_directory = %(queue)s
data_directory = %(queue)s/data
maillog_file_prefixes = %(top)s
maillog_file = %(log)s
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = relay.tovanel.invalid
mydestination =
local_transport = error:5.1.1 no local delivery on a null client
alias_maps =
alias_database =
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
relayhost = [127.0.0.1]:%(relay_port)d
smtp_dns_support_level = disabled
smtp_host_lookup = native
""" % dict(queue=self.queue, top=self.top, log=self.log, relay_port=relay_port))
        services = ["%d inet n - n - - smtpd" % self.port]
        for name, program, limit in (
                ("pickup", "pickup", "1"), ("cleanup", "cleanup", "0"), ("qmgr", "qmgr", "1"),
                ("rewrite", "trivial-rewrite", "-"), ("bounce", "bounce", "0"), ("defer", "bounce", "0"),
                ("trace", "bounce", "0"), ("verify", "verify", "1"), ("flush", "flush", "0"),
                ("proxymap", "proxymap", "-"), ("smtp", "smtp", "-"), ("relay", "smtp", "-"),
                ("showq", "showq", "-"), ("error", "error", "-"), ("retry", "error", "-"),
                ("discard", "discard", "-"), ("anvil", "anvil", "1"), ("scache", "scache", "1")):
            private = "n" if name in ("pickup", "cleanup", "qmgr", "flush", "showq") else "-"
            wakeup = {"pickup": "60", "qmgr": "300", "flush": "1000?"}.get(name, "-")
            services.append("%s unix %s - n %s %s %s" % (name, private, wakeup, limit, program))
        services.append("postlog unix-dgram n - n - 1 postlogd")
        with open(os.path.join(self.config, "master.cf"), "w") as f:
            f.write("\n".join(services) + "\n")

    def postfix(self, *command):
        done = subprocess.run([POSTFIX, "-c", self.config] + list(command), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("postfix %s failed: %s%s" % (" ".join(command), done.stderr, self.log_text()))

    def start(self):
        self.postfix("start")
        with open(os.path.join(self.queue, "pid", "master.pid")) as f:
            self.master_pid = int(f.read())
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("postfix did not listen on %d: %s" % (self.port, self.log_text()))
                time.sleep(0.05)

    def relay_to(self, relay_port):
        """Points the relay host at another port and reloads."""
        subprocess.run(["/usr/sbin/postconf", "-c", self.config, "-e", "relayhost = [127.0.0.1]:%d" % relay_port],
                       check=True, timeout=60)
        self.postfix("reload")

    def flush(self):
        """Tries every queued message again now, as `postqueue -f` does."""
        subprocess.run(["/usr/sbin/postqueue", "-c", self.config, "-f"], check=True, timeout=60)

    def queued(self):
        """The queue as `postqueue -j` lists it: one dict per message."""
        done = subprocess.run(["/usr/sbin/postqueue", "-c", self.config, "-j"], check=True, capture_output=True,
                              text=True, timeout=60)
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    def log_text(self):
        if not os.path.exists(self.log):
            return "no Postfix log"
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        """Ends the master by its process id, which ends its daemons."""
        if self.master_pid is not None:
            try:
                os.kill(self.master_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + 20
            while process_alive(self.master_pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.master_pid = None


def process_alive(pid):
    """Whether a process that is not our child still runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
