-- A PostgreSQL database for the point database of a site, and the one role that driver
-- hosts, the configuration program and operators log in as. Run it as a superuser with
--   psql -v ON_ERROR_STOP=1 -f postgresql-role.sql
-- then give the role its password with psql's \password vomrel (so that the password
-- appears in no command line and no server log), and put it in each machine's password
-- file (~/.pgpass, or the file PGPASSFILE names, mode 0600).
--
-- The role may log in to this database only, and may create tables only in its own schema
-- vomrel: the library creates its tables there on first use and upgrades them in place.
-- It is no superuser and may create neither databases nor roles.
CREATE ROLE vomrel LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT;
CREATE DATABASE trevalo;
REVOKE ALL ON DATABASE trevalo FROM PUBLIC;
GRANT CONNECT ON DATABASE trevalo TO vomrel;
\connect trevalo
REVOKE ALL ON SCHEMA public FROM PUBLIC;
CREATE SCHEMA vomrel AUTHORIZATION vomrel;
ALTER ROLE vomrel IN DATABASE trevalo SET search_path = vomrel;
