/* A client library as the agent opens it at run time, with one piece left
 * out on demand: each symbol exists unless its OMIT_<name> is defined. The
 * functions are never meant to be called. */

#define FAKE(name) \
  void *name(void) { return 0; }

#ifdef FAKE_MYSQL
#ifndef OMIT_mysql_init
FAKE(mysql_init)
#endif
FAKE(mysql_close)
FAKE(mysql_error)
FAKE(mysql_real_connect)
#ifndef OMIT_mysql_query
FAKE(mysql_query)
#endif
FAKE(mysql_store_result)
FAKE(mysql_fetch_row)
FAKE(mysql_num_fields)
FAKE(mysql_free_result)
FAKE(mysql_options)
#ifndef OMIT_mysql_library_end
FAKE(mysql_library_end)
#endif
#ifdef WITH_mysql_server_end
FAKE(mysql_server_end)
#endif
#endif

#ifdef FAKE_PQ
FAKE(PQconnectdb)
FAKE(PQsetdbLogin)
FAKE(PQstatus)
FAKE(PQexec)
FAKE(PQgetvalue)
FAKE(PQresultStatus)
FAKE(PQntuples)
FAKE(PQnfields)
FAKE(PQfname)
FAKE(PQerrorMessage)
FAKE(PQclear)
#ifndef OMIT_PQfinish
FAKE(PQfinish)
#endif
#endif
