# The portable build's guarantee, checked at link time: nothing in quellor or
# quellorctl calls into the C library's NSS (users, groups, hosts, services,
# ... through /etc/nsswitch.conf) or its dynamic loader.
#
# In a static executable both load shared objects at run time, and only
# those of the exact glibc the file was linked with work: on any other host
# (another glibc, musl, no C library in the root) the process aborts in the
# middle of the call. The helper reads what it needs as text instead
# (core/os/passwd.h) and binds its libraries at link time (core/os/library.h).
#
# How: every public name of that family is linked with --wrap=NAME, which
# turns each reference to NAME into one to __wrap_NAME, and nothing defines
# __wrap_NAME. A reference that survives --gc-sections (code that can be
# reached) fails the link with "undefined reference to `__wrap_NAME'" and
# names the function that makes it. Chosen over the alternatives:
#  - glibc's own "Using 'NAME' in statically linked applications" warnings
#    made fatal: they fire for code the linker then drops as unreachable (a
#    library's object that holds one used function and one that resolves
#    names), they miss names glibc does not mark (getnameinfo, getlogin,
#    iconv_open, which reach NSS or the loader inside), and --fatal-warnings
#    would fail on any unrelated warning too;
#  - a link map check: the map names only the first reference that pulled a
#    member in, and glibc's start-up code always pulls in the loader itself
#    (dlopen is present in every static glibc executable, reached only
#    through the C library's internal names: iconv modules for translated
#    messages, which need a locale the helper never sets).
# glibc's internal calls use internal names (__libc_dlopen_mode, __dlopen,
# __nss_*), which --wrap leaves alone: what is checked is every call from the
# project's code and from the libraries linked in (libstdc++, libseccomp and
# the parameter store's client libraries).
#
# A library linked in that keeps such a reference on a path the program
# never takes (OpenSSL's and c-ares's objects hold a resolver, a service
# lookup or a loader beside the functions the client uses) is linked with a
# stand-in __wrap_NAME beside it, argued there, that fails the way the real
# call fails when it finds nothing: even a path nobody foresaw then never
# reaches NSS or the loader at run time. The price is that the link no
# longer refuses that name in the executables that link such a library (the
# helper, for its parameter-store client); quellorctl links none.
set(QUELLOR_FORBIDDEN_STATIC_CALLS
  # the dynamic loader
  dlopen dlmopen
  # users, groups, shadow, login names
  getpwent getpwent_r getpwnam getpwnam_r getpwuid getpwuid_r getpw setpwent endpwent fgetpwent_r
  getgrent getgrent_r getgrgid getgrgid_r getgrnam getgrnam_r setgrent endgrent getgrouplist initgroups
  getspent getspent_r getspnam getspnam_r setspent endspent getsgent getsgent_r getsgnam getsgnam_r
  getlogin getlogin_r cuserid
  # hosts, networks, services, protocols, rpc, aliases, netgroups, ethers
  getaddrinfo getnameinfo gethostbyname gethostbyname_r gethostbyname2 gethostbyname2_r
  gethostbyaddr gethostbyaddr_r gethostent gethostent_r sethostent endhostent
  getservbyname getservbyname_r getservbyport getservbyport_r getservent getservent_r setservent endservent
  getprotobyname getprotobyname_r getprotobynumber getprotobynumber_r getprotoent getprotoent_r
  getnetbyname getnetbyname_r getnetbyaddr getnetbyaddr_r getnetent getnetent_r
  getrpcbyname getrpcbyname_r getrpcbynumber getrpcbynumber_r getrpcent getrpcent_r
  getaliasbyname getaliasbyname_r getaliasent getaliasent_r
  setnetgrent getnetgrent getnetgrent_r innetgr ether_hostton ether_ntohost
  rcmd rcmd_af rexec rexec_af ruserok ruserok_af
  # character set conversion (loads gconv modules)
  iconv_open)

# quellor_forbid_nss_and_dlopen(target): in the portable build, target links
# no reachable call of QUELLOR_FORBIDDEN_STATIC_CALLS.
function(quellor_forbid_nss_and_dlopen target)
  if(NOT QUELLOR_PORTABLE)
    return()
  endif()
  foreach(name IN LISTS QUELLOR_FORBIDDEN_STATIC_CALLS)
    target_link_options(${target} PRIVATE "LINKER:--wrap=${name}")
  endforeach()
endfunction()
