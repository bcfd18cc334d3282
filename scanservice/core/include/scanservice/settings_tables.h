// The variables, statistics and localized words the scanning service binds
// in its application group, one line each (X-macro tables).
#pragma once

// Application settings: X(name, subgroup of "Application Settings" or nullptr).
#define VXL_SCAN_APP_SETTINGS(X)              \
  X(ProductBuild, nullptr)                    \
  X(ProductInstallPath, nullptr)              \
  X(QuarantineInstallPath, nullptr)           \
  X(UpdaterInstallPath, nullptr)              \
  X(EventLog, nullptr)                        \
  X(MinimalSEVersion, nullptr)                \
  X(WaitSETimeout, nullptr)                   \
  X(NumberOfSEProbes, nullptr)                \
  X(RpcSEClients, nullptr)                    \
  X(ScanWorkers, nullptr)                     \
  X(ScanQueueLength, nullptr)                 \
  X(ScanQueueTimeout, nullptr)                \
  X(ScanSmallObjectKB, nullptr)               \
  X(ScanLargeObjectKB, nullptr)               \
  X(HQComponentVersion, nullptr)              \
  X(HQClientTimeout, nullptr)                 \
  X(HQComponentName, nullptr)                 \
  X(HQWebConsoleURL, nullptr)                 \
  X(HQDefaultControlEnable, nullptr)          \
  X(ProductAppCode, nullptr)                  \
  X(CentralManagementMode, nullptr)           \
  X(KeepAliveTimeout, nullptr)                \
  X(UseMultipleProfiles, nullptr)             \
  X(DefaultProfileName, nullptr)              \
  X(UrlFilteringEnable, nullptr)              \
  X(cnxPath, nullptr)                         \
  X(UpdatePeriodInSec, nullptr)               \
  X(CheckInCloud, nullptr)                    \
  X(SuspiciousTypesInsideContainer, nullptr)  \
  X(NotifUrlChEnabled, "Notifications")       \
  X(NotifUrlChTmpl, "Notifications")          \
  X(NotifFilterMsgEnabled, "Notifications")   \
  X(NotifFilterFileEnabled, "Notifications")  \
  X(NotifFilterMsgTmpl, "Notifications")      \
  X(NotifFilterFileTmpl, "Notifications")     \
  X(NotifSpamEnabled, "Notifications")        \
  X(NotifSpamTmpl, "Notifications")           \
  X(NotifInfectEnabled, "Notifications")      \
  X(NotifInfectTmpl, "Notifications")         \
  X(NotifUpdateEnabled, "Notifications")      \
  X(NotifUpdateTmpl, "Notifications")         \
  X(NotifBadBasesEnabled, "Notifications")    \
  X(NotifBadBasesTmpl, "Notifications")       \
  X(ProductModules, "VersionControl")         \
  X(QuarantineModule, "VersionControl")       \
  X(UpdaterModule, "VersionControl")

// The counters of rules set "CountRulesSet" (UInt32), in their order.
#define VXL_SCAN_COUNTERS(X)                                                                         \
  X(ScannedObjects) X(ClearObjects) X(SpamMessages) X(FilteredObjects) X(InfectedObjects)           \
  X(SuspiciousObjects) X(CurableObjects) X(CurableByDeletionObjects) X(BadObjects) X(MovedObjects)  \
  X(DeletedObjects) X(SkippedObjects) X(CuredObjects) X(ChangedSubjMessages) X(BlockedObjects)      \
  X(TrustedObjects) X(RedirectedMessages) X(JunkMessages) X(KnownViruses) X(VirusModifications)     \
  X(UnknownViruses) X(Adware) X(Dialers) X(Jokes) X(Riskware) X(Hacktools) X(UrlCatMalware)         \
  X(UrlCatScamAndFraud) X(UrlCatAdultContent) X(UrlCatViolence) X(UrlCatWeapons) X(UrlCatGambling)  \
  X(UrlCatOnlineGames) X(UrlCatPiracy) X(UrlCatDrugs) X(UrlCatObscenceLang) X(UrlCatChats)          \
  X(UrlCatTerrorism) X(UrlCatE_Mail) X(UrlCatSocialNet) X(UrlCatUserWhiteList)                      \
  X(UrlCatUserBlackList) X(UrlCatUserTrustList)

// The localized words of "Application Localization", in their order.
#define VXL_SCAN_WORDS(X)                                                                           \
  X(FullAppName) X(File) X(Message) X(UnknownDataType) X(NewLine) X(FEFF) X(MovedToQuarantine)     \
  X(Deleted) X(Skipped) X(Cured) X(ChangedSubj) X(Blocked) X(Trusted) X(Redirected) X(Junk)        \
  X(UnknownScanAction) X(Clean) X(Infected) X(Suspicious) X(Curable) X(CurableByDeletion)          \
  X(BadObject) X(UnknownScanResult) X(FilteredObject) X(UrlFiltered) X(ApplicationStart)           \
  X(ApplicationStop) X(ApplicationInitFailed) X(UrlCategoryDetected) X(FilteredObjectDetected)     \
  X(SpamDetected) X(InfectionDetected) X(BadSE) X(HQMode) X(BadBases) X(UpdateBases) X(SENotFound) \
  X(BadSEVersion) X(NeedSEVersion) X(CurrentVersion) X(UrlCatMalware) X(UrlCatScamAndFraud)        \
  X(UrlCatAdultContent) X(UrlCatViolence) X(UrlCatWeapons) X(UrlCatGambling) X(UrlCatOnlineGames)  \
  X(UrlCatPiracy) X(UrlCatDrugs) X(UrlCatObscenceLang) X(UrlCatChats) X(UrlCatTerrorism)           \
  X(UrlCatE_Mail) X(UrlCatSocialNet) X(UrlCatUserWhiteList) X(UrlCatUserBlackList)                 \
  X(UrlCatUserTrustList) X(UrlUnknownCategory)

// Profile variables: X(name, subgroup of the profile group).
#define VXL_SCAN_PROFILE_VARIABLES(X)                                                              \
  X(UrlFilteringMode, "UrlFilter") X(UrlCatMalwareEnable, "UrlFilter")                             \
  X(UrlCatScamAndFraudEnable, "UrlFilter") X(UrlCatAdultContentEnable, "UrlFilter")                \
  X(UrlCatViolenceEnable, "UrlFilter") X(UrlCatWeaponsEnable, "UrlFilter")                         \
  X(UrlCatGamblingEnable, "UrlFilter") X(UrlCatOnlineGamesEnable, "UrlFilter")                     \
  X(UrlCatPiracyEnable, "UrlFilter") X(UrlCatDrugsEnable, "UrlFilter")                             \
  X(UrlCatObscenceLangEnable, "UrlFilter") X(UrlCatChatsEnable, "UrlFilter")                       \
  X(UrlCatTerrorismEnable, "UrlFilter") X(UrlCatE_MailEnable, "UrlFilter")                         \
  X(UrlCatSocialNetEnable, "UrlFilter") X(UrlCatUserWhiteListEnable, "UrlFilter")                  \
  X(UrlCatUserBlackListEnable, "UrlFilter") X(UrlCatUserTrustListEnable, "UrlFilter")              \
  X(UrlUserWhiteList, "UrlFilter") X(UrlUserBlackList, "UrlFilter") X(UrlUserTrustList, "UrlFilter") \
  X(FilteringEnable, "Filtering") X(FilteringEnableSource, "Filtering")                            \
  X(FilteringEnableDestination, "Filtering") X(FilteringFileNameSuffix, "Filtering")               \
  X(FilteringNewFileBodyTmpl, "Filtering") X(FilteringSubjectPrefix, "Filtering")                  \
  X(FilteringMsgAction, "Filtering") X(FilteringFileAction, "Filtering")                           \
  X(AntispamEnable, "Antispam") X(AntispamSubjectPrefix, "Antispam")                               \
  X(AntispamRedirectAddress, "Antispam") X(AntispamBWLEnable, "Antispam") X(AntispamBWL, "Antispam") \
  X(AntispamFlags, "Antispam") X(AntispamDefaultScoreMin, "Antispam")                              \
  X(AntispamDefaultScoreMax, "Antispam") X(AntispamDefaultAction, "Antispam")                      \
  X(AntispamProbablyScoreMin, "Antispam") X(AntispamProbablyScoreMax, "Antispam")                  \
  X(AntispamProbablyAction, "Antispam") X(AntispamExactlyScoreMin, "Antispam")                     \
  X(AntispamExactlyScoreMax, "Antispam") X(AntispamExactlyAction, "Antispam")                      \
  X(ScannerFlags, "Scanner") X(ScannerMaxArchSize, "Scanner") X(ScannerMaxCompressionRatio, "Scanner") \
  X(ScannerMaxSizeToExtract, "Scanner") X(ScannerRatioCheckThreshold, "Scanner")                   \
  X(ScannerMaxArchLevel, "Scanner") X(ScannerMaxTimeMills, "Scanner")                              \
  X(ScannerTreatPswrdArchivesAsBad, "Scanner") X(ScannerTreatIncompleteArchivesAsBad, "Scanner")   \
  X(ScannerTreatPackedArchivesAsBad, "Scanner") X(ScannerTreatRestrictedArchivesAsBad, "Scanner")  \
  X(ScannerTreatDeepArchivesAsBad, "Scanner") X(ScannerTreatBigArchivesAsBad, "Scanner")           \
  X(ScannerCheckArchives, "Scanner") X(ScannerUseHeuristic, "Scanner")                             \
  X(ScannerCheckContainers, "Scanner") X(ScannerActionsFile, "Scanner")                            \
  X(ScannerActionsAdware, "Scanner") X(ScannerActionsRiskware, "Scanner")                          \
  X(ScannerActionsJoke, "Scanner") X(ScannerActionsDialer, "Scanner")                              \
  X(ScannerActionsHacktool, "Scanner") X(ScannerActionsSuspicious, "Scanner")                      \
  X(AntivirusFileNameSuffix, "Antivirus") X(AntivirusNewFileBodyTmpl, "Antivirus")                 \
  X(AntivirusUncheckedFileNameSuffix, "Antivirus") X(AntivirusUncheckedNewFileBodyTmpl, "Antivirus") \
  X(AntivirusCurableAction, "Antivirus") X(AntivirusIncurableAction, "Antivirus")                  \
  X(AntivirusSuspiciousAction, "Antivirus")
