@echo off
rem Runs every Windows suite of this kit, each with its XML report, and ends
rem with "N passed, N failed, N skipped" and every skip with its reason.
rem README.txt beside this file says what the kit is and what each option does.
rem
rem Written for cmd on Windows and for Wine's cmd alike: only goto, call,
rem for /f over a file, set /p from a file and prefix redirection; no
rem delayed expansion, no string substitution, no findstr under Wine (Wine's
rem lacks them). The XML is read by the kit's own suite_report.exe.
rem
rem Exit codes: 0 all ran and passed; 1 a test or the benchmark failed (a
rem missing certutil or curl.exe is no failure); 2 nothing ran (usage,
rem not elevated, host or trust failed); 3 nothing failed but suites were left
rem out (no Python 3, or /no-host).
setlocal EnableExtensions DisableDelayedExpansion
set "KIT=%~dp0"
set "BIN=%KIT%bin"
set "RUN=%KIT%run"
set "REPORTS=%KIT%run\reports"
set "HOST_STATE=%KIT%run\host"
set "REPORT=%KIT%bin\tests\suite_report.exe"

rem ---- Options ------------------------------------------------------------
set "MODE=start-host"
set "BENCH=1"
set "BENCH_ONLY="
:options
if "%~1"=="" goto options_done
if /i "%~1"=="/no-bench" set "BENCH="
if /i "%~1"=="/bench" set "BENCH_ONLY=1"
if /i "%~1"=="/no-bench" goto next_option
if /i "%~1"=="/bench" goto next_option
set "OPTION="
if /i "%~1"=="/no-host" set "OPTION=no-host"
if /i "%~1"=="/host-running" set "OPTION=host-running"
if /i "%~1"=="/untrust" set "OPTION=untrust"
if defined OPTION set "MODE=%OPTION%"
if defined OPTION shift
if defined OPTION goto options
if /i "%~1"=="/?" goto usage
if /i "%~1"=="/help" goto usage
echo run-tests: unknown option %1
goto usage
:next_option
shift
goto options
:options_done
if defined BENCH_ONLY if not defined BENCH goto usage
if defined BENCH_ONLY if "%MODE%"=="no-host" goto usage
if defined BENCH_ONLY if "%MODE%"=="untrust" goto usage

echo RuduVodadur Windows test kit: a TEST build (test signing key, update host localhost), never for production.
set "PORT="
set "CA_SHA1="
set /p PORT=<"%KIT%host\port.txt"
set /p CA_SHA1=<"%KIT%pki\ca.sha1"
if "%PORT%"=="" goto broken_kit
if "%CA_SHA1%"=="" goto broken_kit
if not exist "%REPORT%" goto broken_kit

rem A Wine prefix has HKLM\Software\Wine. Wine's certutil is a stub, so there
rem the prefix's own store is changed by the kit's Wine-only helper instead.
set "WINE="
reg query "HKLM\Software\Wine" >nul 2>&1
if not errorlevel 1 set "WINE=1"

if "%MODE%"=="untrust" goto untrust_only

rem ---- Python 3 for the local update host -----------------------------------
set "PY="
set "LEFT_OUT_WHY="
if "%MODE%"=="host-running" goto python_done
set "LEFT_OUT_WHY=they use the local update host and /no-host was given"
if "%MODE%"=="no-host" goto python_done
set "LEFT_OUT_WHY="
call :try_python py -3
if "%PY%"=="" call :try_python python3
if "%PY%"=="" call :try_python python
if not "%PY%"=="" goto python_done
set "MODE=no-host"
set "LEFT_OUT_WHY=they use the local update host, which needs Python 3 (none of py -3, python3, python answered)"
echo run-tests: no Python 3 found; the suites that use the local update host are left out (listed at the end).
:python_done

rem ---- Trust the test CA for this run only -----------------------------------
set "TRUSTED="
if "%MODE%"=="no-host" goto trust_done
if defined WINE goto trust_wine
call :elevated
if errorlevel 1 goto not_elevated
certutil -addstore -f Root "%KIT%pki\ca.pem" >nul
if errorlevel 1 goto trust_failed
set "TRUSTED=1"
echo run-tests: the kit's test CA %CA_SHA1% is trusted in this machine's Root store for this run.
goto trust_done
:trust_wine
"%BIN%\tests\trust_ca_win32.exe" "%KIT%pki\ca.pem"
if errorlevel 1 goto trust_failed
set "TRUSTED=1"
:trust_done

rem ---- The run ---------------------------------------------------------------
rem Reports start empty: a stale one would be counted for a suite that died.
if exist "%REPORTS%" rmdir /s /q "%REPORTS%"
if exist "%REPORTS%" goto no_run_dir
mkdir "%REPORTS%"
if not exist "%REPORTS%" goto no_run_dir
type nul >"%REPORTS%\runs.txt"
rem What an earlier run's suites left in their temporary folders may stay (a
rem link that Wine cannot remove, say); it is never read.
if exist "%RUN%\temp" rmdir /s /q "%RUN%\temp" >nul 2>&1
if not exist "%RUN%\temp" mkdir "%RUN%\temp"
if exist "%HOST_STATE%" rmdir /s /q "%HOST_STATE%" >nul 2>&1
if not exist "%HOST_STATE%" mkdir "%HOST_STATE%"

if not "%MODE%"=="start-host" goto host_done
%PY% "%KIT%host\update_host.py" start --state "%HOST_STATE%" --pki "%KIT%pki" --port %PORT%
if errorlevel 1 goto host_failed
:host_done

rem The suites' temporary directories live in the kit, spelt in long form
rem (a CI runner's %TEMP% is often an 8.3 alias such as C:\Users\RUNNER~1).
set "TEMP=%RUN%\temp"
set "TMP=%RUN%\temp"
set "GTEST_OUTPUT=xml:%REPORTS%\"
if defined BENCH_ONLY goto suites_done
echo run-tests: running the suites; each one's report and output go to %REPORTS%
pushd "%BIN%\tests"
for /f "usebackq tokens=1,2" %%a in ("%KIT%suites.txt") do call :suite %%a %%b
popd
:suites_done
set "GTEST_OUTPUT="

rem The transfer benchmark, against this machine's certutil and curl.exe, on
rem the local host while it runs; its report stays beside the suites'.
set "BENCH_RC=0"
if "%MODE%"=="no-host" if defined BENCH echo run-tests: the transfer benchmark needs the local update host; it was not run.
if "%MODE%"=="no-host" goto bench_done
if not defined BENCH goto bench_done
echo run-tests: the transfer benchmark (128 MiB, against certutil and curl.exe); report: %REPORTS%\benchmark.txt
"%BIN%\bench\bench_windows.exe" "%RUN%\bench" >"%REPORTS%\benchmark.txt" 2>&1
set "BENCH_RC=%errorlevel%"
type "%REPORTS%\benchmark.txt"
if exist "%RUN%\bench" rmdir /s /q "%RUN%\bench" >nul 2>&1
if not "%BENCH_RC%"=="0" echo run-tests: the benchmark FAILED, exit %BENCH_RC%: the updater's own calls did not measure.
:bench_done

if "%MODE%"=="start-host" %PY% "%KIT%host\update_host.py" stop --state "%HOST_STATE%" --port %PORT%
call :untrust
set "UNTRUST_RC=%errorlevel%"
if defined BENCH_ONLY goto bench_only_end
"%REPORT%" total "%REPORTS%" "%LEFT_OUT_WHY%"
set "RC=%errorlevel%"
if not "%UNTRUST_RC%"=="0" set "RC=1"
if not "%BENCH_RC%"=="0" set "RC=1"
endlocal & exit /b %RC%
:bench_only_end
set "RC=%BENCH_RC%"
if not "%BENCH_RC%"=="0" set "RC=1"
if not "%UNTRUST_RC%"=="0" set "RC=1"
endlocal & exit /b %RC%

rem ---- Subroutines -------------------------------------------------------------

rem :suite NAME host|-   runs one suite, or records it as left out.
:suite
if "%2"=="host" if "%MODE%"=="no-host" goto suite_left_out
"%BIN%\tests\%1.exe" >"%REPORTS%\%1.log" 2>&1
set "CODE=%errorlevel%"
>>"%REPORTS%\runs.txt" echo %1 %CODE%
"%REPORT%" suite "%REPORTS%" %1 %CODE%
exit /b 0
:suite_left_out
>>"%REPORTS%\runs.txt" echo %1 -
exit /b 0

rem :try_python COMMAND...   sets PY when COMMAND is Python 3. (The Microsoft
rem Store's python.exe stand-in only prints a hint and fails, so it is passed.)
:try_python
%* -c "import sys; sys.exit(0 if sys.version_info[0] == 3 else 1)" >nul 2>&1
if errorlevel 1 exit /b 0
set "PY=%*"
echo run-tests: Python 3 for the local update host: %*
exit /b 0

rem :elevated   errorlevel 0 when this prompt runs with a high or system
rem mandatory level (an elevated administrator, or a CI runner's service account).
:elevated
whoami /groups | findstr /c:"S-1-16-12288" /c:"S-1-16-16384" >nul 2>&1
exit /b %errorlevel%

rem :untrust   takes the kit's CA out of the store it was put in.
:untrust
if not defined TRUSTED exit /b 0
if defined WINE goto untrust_wine
certutil -delstore Root %CA_SHA1% >nul
if errorlevel 1 goto untrust_failed
echo run-tests: the kit's test CA %CA_SHA1% is no longer trusted.
exit /b 0
:untrust_wine
"%BIN%\tests\trust_ca_win32.exe" --remove "%KIT%pki\ca.pem"
if errorlevel 1 goto untrust_failed
exit /b 0
:untrust_failed
echo run-tests: FAILED to remove the kit's test CA %CA_SHA1% from the Root store.
echo   Remove it from an elevated prompt with: certutil -delstore Root %CA_SHA1%
exit /b 1

rem ---- Endings that run nothing ---------------------------------------------------

:untrust_only
set "TRUSTED=1"
if defined WINE goto untrust_only_run
call :elevated
if errorlevel 1 goto not_elevated
:untrust_only_run
call :untrust
endlocal & exit /b %errorlevel%

:not_elevated
echo run-tests: the suites that use the local update host need the kit's test CA trusted
echo for the run, in this machine's Root store, and that needs an elevated prompt. Nothing was run.
echo   Open "Command Prompt" with "Run as administrator" and run:
echo     "%~f0"
echo   The CA is removed again when the run ends. To run only the suites that need no host:
echo     "%~f0" /no-host
endlocal & exit /b 2

:trust_failed
echo run-tests: the kit's test CA could not be trusted; nothing was run.
endlocal & exit /b 2

:host_failed
echo run-tests: the local update host did not start (its log: %HOST_STATE%\host.log); nothing was run.
call :untrust
endlocal & exit /b 2

:no_run_dir
echo run-tests: cannot make an empty %REPORTS%; unpack the kit where you may write. Nothing was run.
call :untrust
endlocal & exit /b 2

:broken_kit
echo run-tests: this kit is incomplete (host\port.txt, pki\ca.sha1 or bin\tests\suite_report.exe is missing).
endlocal & exit /b 2

:usage
echo usage: run-tests.cmd [/no-host ^| /host-running ^| /untrust] [/bench ^| /no-bench]
echo   (none)         find Python 3, start the local update host, trust the kit's test CA
echo                  for the run (elevated prompt), run every suite, remove the CA
echo   /no-host       run only the suites that need no host (exit 3: not a full run)
echo   /host-running  the local update host already runs on this kit's port with this kit's
echo                  pki folder; trust the CA and run every suite, without Python
echo   /untrust       only remove the kit's test CA (after an interrupted run)
echo   /bench         only the transfer benchmark (needs the host: not with /no-host)
echo   /no-bench      the suites without the transfer benchmark
endlocal & exit /b 2
