#pragma once
// Apache, Nginx and PHP-FPM as test peers: Debian's servers with private
// configurations written into their throw-away directories, on free loopback
// ports (see peer_server.h).

#include <string>
#include <vector>

#include "peer_server.h"

// A server whose configuration file is written into its own directory just
// before it starts: the text may use {port} and {dir} like the arguments.
inline PeerServer::Launch configured(const std::string &prepare, const std::string &conf_text, const std::string &conf_name,
                            std::vector<std::string> server) {
  std::vector<std::string> args{"-c", prepare + "printf '%s' \"$1\" > \"$2\" && shift 2 && exec \"$@\"", "sh",
                                conf_text, "{dir}/" + conf_name};
  args.insert(args.end(), server.begin(), server.end());
  PeerServer::Launch launch;
  launch.binary = "/bin/sh";
  launch.args = args;
  return launch;
}

// Apache with its status page behind Basic authentication (mon / s3cret),
// or without a status page.
inline PeerServer::Launch apache_peer(bool with_status = true) {
  std::string m = "/usr/lib/apache2/modules/";
  std::string conf = "ServerRoot {dir}\nListen 127.0.0.1:{port}\nPidFile {dir}/httpd.pid\nErrorLog {dir}/error.log\n"
                     "DefaultRuntimeDir {dir}\nMutex file:{dir}\nServerName localhost\nUser nobody\nGroup nogroup\n"
                     "LoadModule mpm_event_module " + m + "mod_mpm_event.so\n"
                     "LoadModule authz_core_module " + m + "mod_authz_core.so\n"
                     "LoadModule authz_user_module " + m + "mod_authz_user.so\n"
                     "LoadModule authn_core_module " + m + "mod_authn_core.so\n"
                     "LoadModule authn_file_module " + m + "mod_authn_file.so\n"
                     "LoadModule auth_basic_module " + m + "mod_auth_basic.so\n"
                     "LoadModule status_module " + m + "mod_status.so\n"
                     "StartServers 1\nServerLimit 1\nThreadLimit 8\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
                     "MinSpareThreads 1\nMaxSpareThreads 8\nExtendedStatus On\nDocumentRoot {dir}\n";
  if (with_status)
    conf += "<Location \"/server-status\">\n  SetHandler server-status\n  AuthType Basic\n"
            "  AuthName status\n  AuthUserFile {dir}/htpasswd\n  Require valid-user\n</Location>\n";
  return configured("/usr/bin/htpasswd -bc {dir}/htpasswd mon s3cret 2>/dev/null && ", conf, "httpd.conf",
                    {"/usr/sbin/apache2", "-f", "{dir}/httpd.conf", "-DFOREGROUND"});
}

// Nginx with its status page at /basic_status, a page at /, and 404 for any
// other path.
inline PeerServer::Launch nginx_peer() {
  std::string conf = "worker_processes 1;\nerror_log {dir}/error.log;\npid {dir}/nginx.pid;\n"
                     "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
                     "  client_body_temp_path {dir};\n  server {\n    listen 127.0.0.1:{port};\n"
                     "    location = /basic_status { stub_status; }\n    location = / { return 200 \"hi\\n\"; }\n  }\n}\n";
  return configured("mkdir -p {dir}/logs && ", conf, "nginx.conf",
                    {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf", "-g", "daemon off;"});
}

// A status path longer than 127 characters: its FastCGI lengths take four
// bytes.
inline const std::string kLongPath = "/" + std::string(140, 's');

// PHP-FPM with a pool on TCP ("/status", a listen queue of 7) and one on a
// UNIX socket (the long status path).
inline PeerServer::Launch fpm_peer() {
  std::string conf = "[global]\npid = {dir}/fpm.pid\nerror_log = {dir}/error.log\ndaemonize = no\n"
                     "[tcp]\nuser = nobody\ngroup = nogroup\nlisten = 127.0.0.1:{port}\npm = static\n"
                     "pm.max_children = 2\npm.status_path = /status\nlisten.backlog = 7\n"
                     "[unix]\nuser = nobody\ngroup = nogroup\nlisten = {dir}/fpm.sock\nlisten.mode = 0666\n"
                     "pm = static\npm.max_children = 1\npm.status_path = " + kLongPath + "\n";
  return configured("", conf, "fpm.conf", {"/usr/sbin/php-fpm8.2", "-F", "-y", "{dir}/fpm.conf"});
}

