"""Real web servers that run the gateway through CGI, for the demo and the
deployment tests: lighttpd, Apache with mod_cgi, and nginx with fcgiwrap.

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


def settings_text(smtp_port, allowed, sender="forms@example.org"):
    return settings_file.text({
        settings_file.MAILER_KEY: {"SMTP server": "127.0.0.1:%d" % smtp_port, "Sender": sender, "TLS": "none"},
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
        s = self.site
        config = self.write_config("lighttpd.conf", """\
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.bind = "127.0.0.1"
server.port = %(port)d
server.document-root = "%(root)s"
server.errorlog = "%(work)s/error.log"
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html; charset=utf-8", ".htm" => "text/html; charset=utf-8")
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
           settings=s.settings, path=s.path))
        return [["/usr/sbin/lighttpd", "-D", "-f", config]]


class Apache(Server):
    name = "apache"

    def commands(self):
        s = self.site
        modules = "\n".join("LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so" % (m, m)
                            for m in ("mpm_prefork", "authz_core", "alias", "cgi", "env", "mime", "dir"))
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
""" % dict(modules=modules, work=s.work, port=self.port, user=user, root=s.root,
           cgi_bin=s.cgi_bin, spool=s.spool, settings=s.settings, path=s.path))
        return [["/usr/sbin/apache2", "-f", config, "-DFOREGROUND"]]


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
        fcgiwrap = ["/usr/sbin/fcgiwrap", "-s", "tcp:127.0.0.1:%d" % self.fcgi_port]
        if AS_ROOT:
            fcgiwrap = ["/usr/bin/setpriv", "--reuid", WEB_USER, "--regid", WEB_USER,
                        "--init-groups"] + fcgiwrap
        return [fcgiwrap, ["/usr/sbin/nginx", "-p", s.work, "-c", config]]

    def start(self):
        super().start()
        self.wait_listening(self.fcgi_port)
        return self


SERVERS = {server.name: server for server in (Lighttpd, Apache, NginxFcgiwrap)}
